/*
 * Turns file system operations into JSON requests to the daemon and its replies into attributes,
 * bytes or errno values. Requests made after open pass through Volume::call, which picks the
 * time-out and maps failures to errno. Attributes by id and names by folder are cached for a short
 * time under one mutex; lookup and getattr answer from there while entries are fresh. Operations
 * that change an item drop or replace what is cached about it, and changes reported by the daemon
 * do the same through changed.
 */
#include "vorn/fskit_module/volume.h"

#include <boost/json.hpp>
#include <cerrno>

#include "vorn/base/text.h"
#include "vorn/base/try.h"
#include "vorn/codec/json.h"

namespace vorn::fskit_module {

namespace {

namespace json = boost::json;

// A request's fields as JSON, built one member at a time.
class Fields {
 public:
  // Numbers go in bare, and returning the object lets calls chain: num("id", 7).flag("wait",
  // true).done() gives {"id":7,"wait":true}.
  Fields& num(std::string_view key, std::uint64_t v) {
    start(key);
    text_ += std::to_string(v);
    return *this;
  }
  Fields& str(std::string_view key, std::string_view v) {
    start(key);
    codec::append_json_string(text_, v);
    return *this;
  }
  Fields& flag(std::string_view key, bool v) {
    start(key);
    text_ += v ? "true" : "false";
    return *this;
  }
  // The closing brace goes on a copy, so text_ stays open and the result outlives a temporary
  // Fields.
  std::string done() const { return text_ + "}"; }

 private:
  void start(std::string_view key) {
    // text_ begins as a lone "{", so a size above 1 means a member is already there and a comma is
    // due.
    text_ += text_.size() > 1 ? "," : "";
    codec::append_json_string(text_, key);
    text_ += ':';
  }
  std::string text_ = "{";
};

// Bad JSON and valid JSON of another type, such as an array, both give nullopt, so callers have
// one failure to handle.
std::optional<json::object> object_of(std::string_view text) {
  boost::system::error_code ec;
  auto v = json::parse(text, ec);
  if (ec || !v.is_object()) return std::nullopt;
  return std::move(v.as_object());
}

std::optional<std::uint64_t> u64_member(const json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  // The parser stores integers that fit as int64 and larger ones as uint64, so both are accepted.
  // A negative value then fails in to_number, and a value such as 3.0 is a double and is refused
  // here.
  if (v == nullptr || !(v->is_uint64() || v->is_int64())) return std::nullopt;
  boost::system::error_code ec;
  const auto n = v->to_number<std::uint64_t>(ec);
  if (ec) return std::nullopt;
  return n;
}

// The text is copied out, so it stays valid after the parsed object is gone.
std::optional<std::string> str_member(const json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return std::string(v->as_string());
}

std::string_view policy_name(XattrPolicy p) {
  switch (p) {
    case XattrPolicy::MustCreate: return "must_create";
    case XattrPolicy::MustReplace: return "must_replace";
    case XattrPolicy::Any: break;
  }
  return "any";
}

}  // namespace

// Errors travel by name because their numbers differ between systems. ENOATTR has no number of its
// own on Linux and becomes ENODATA; a name not in the table becomes EIO.
int errno_number(std::string_view name) {
  static constexpr std::pair<std::string_view, int> table[] = {
      {"ENOENT", ENOENT}, {"ENOTDIR", ENOTDIR}, {"EISDIR", EISDIR},   {"EEXIST", EEXIST},   {"ENOTEMPTY", ENOTEMPTY},
      {"EINVAL", EINVAL}, {"EIO", EIO},         {"ENOTSUP", EOPNOTSUPP}, {"ESTALE", ESTALE}, {"ENOATTR", ENODATA},
      {"EPERM", EPERM},   {"EXDEV", EXDEV},     {"EROFS", EROFS},     {"ENOSPC", ENOSPC},
  };
  for (const auto& [n, v] : table)
    if (n == name) return v;
  return EIO;
}

// An error the daemon answered with keeps its own errno. Of the client's own failures, a lost or
// refused connection gives ENOTCONN, which ends ChangeFollower::run, while a time-out or protocol
// error gives EIO, after which that loop waits and tries again.
int to_errno(const CallError& error) {
  if (const auto* r = error.remote()) return errno_number(r->errno_name);
  switch (error.client()->kind) {
    case ClientError::Kind::Connect:
    case ClientError::Kind::Closed: return ENOTCONN;
    case ClientError::Kind::TimedOut:
    case ClientError::Kind::ProtocolError: break;
  }
  return EIO;
}

// Takes the digits between the prefix and the next dash, or the end: "vorn-4711-a" and "vorn-4711"
// both give 4711. An empty number, more than five characters, 0 or anything above 65535 gives
// nullopt.
std::optional<std::uint16_t> port_of_resource(std::string_view resource) {
  constexpr std::string_view prefix = "vorn-";
  if (!resource.starts_with(prefix)) return std::nullopt;
  auto rest = resource.substr(prefix.size());
  const auto dash = rest.find('-');
  const auto digits = rest.substr(0, dash);
  if (digits.empty() || digits.size() > 5) return std::nullopt;
  auto n = base::parse_u64(digits);
  if (!n || *n == 0 || *n > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(*n);
}

std::expected<std::uint16_t, std::string> port_of_endpoint(std::string_view text) {
  auto o = object_of(text);
  if (!o) return std::unexpected("the endpoint file is not a JSON object");
  // A numeric port wins over the resource, and one out of range is an error rather than a reason
  // to try the resource. A port that is absent or not an integer falls through.
  if (auto p = u64_member(*o, "port")) {
    if (*p == 0 || *p > 65535) return std::unexpected("the endpoint file's port is out of range");
    return static_cast<std::uint16_t>(*p);
  }
  if (auto r = str_member(*o, "resource")) {
    if (auto p = port_of_resource(*r)) return *p;
    return std::unexpected("the endpoint file's resource is not vorn-<port>");
  }
  return std::unexpected("the endpoint file names no port");
}

// Connects, authenticates, says hello and then reads the root's attributes; a failure at any step
// returns its text and no Volume is made.
std::expected<std::unique_ptr<Volume>, std::string> Volume::open(const std::string& host, std::uint16_t port,
                                                                 ClientOptions client, VolumeOptions options) {
  // Replaces whatever request time-out the caller put in the client options, so the volume's
  // options decide.
  client.request_timeout = options.request_timeout;
  auto c = DaemonClient::connect(host, port, std::move(client));
  if (!c) return std::unexpected(c.error().text());
  if (auto proved = (*c)->authenticate(); !proved) return std::unexpected(proved.error().text());
  auto hello = (*c)->call("hello");
  if (!hello) return std::unexpected(hello.error().text());
  auto o = object_of(hello->ok);
  if (!o) return std::unexpected("the daemon's hello is not a JSON object");
  HelloInfo info;
  // A hello without a root id means root 2, the id the getattr below then asks for.
  info.root = u64_member(*o, "root").value_or(2);
  info.volume = str_member(*o, "volume").value_or("");
  info.drive = str_member(*o, "drive").value_or("");
  // hello is answered before the channel key is proven; the root's attributes are not. A daemon
  // that wants a key this side does not hold is refused here, not mounted to fail every call.
  auto root = (*c)->call("getattr", Fields().num("id", info.root).done());
  if (!root) return std::unexpected("the daemon refuses this volume: " + root.error().text());
  return std::make_unique<Volume>(std::move(*c), std::move(info), options);
}

Volume::Volume(std::unique_ptr<DaemonClient> client, HelloInfo hello, VolumeOptions options)
    : client_(std::move(client)), hello_(std::move(hello)), options_(options) {}

// The longer operations pass transfer = true to run under transfer_timeout instead of
// request_timeout. A failure leaves here as an errno value, so callers pass it on unchanged.
Result<CallResult> Volume::call(std::string_view op, const std::string& fields, std::span<const std::uint8_t> payload,
                                bool transfer) {
  auto r = client_->call_within(transfer ? options_.transfer_timeout : options_.request_timeout, op, fields, payload);
  if (!r) return std::unexpected(to_errno(r.error()));
  return std::move(*r);
}

// For operations whose reply is an item's attributes: they replace the cached ones for that id, so
// a successful change needs no further getattr. A reply that can't be read as attributes gives EIO
// and caches nothing.
Result<WireAttr> Volume::attr_call(std::string_view op, const std::string& fields,
                                   std::span<const std::uint8_t> payload, bool transfer) {
  VORN_TRY(auto r, call(op, fields, payload, transfer));
  auto a = WireAttr::from_json(r.ok);
  if (!a) return std::unexpected(EIO);
  remember(*a);
  return *a;
}

void Volume::remember(const WireAttr& attr) {
  std::lock_guard lock(cache_mutex_);
  attrs_[attr.id] = CachedAttr{attr, Clock::now() + options_.cache_for};
}

// Both entries are written under one lock with the same expiry, since lookup needs the name and
// its attributes fresh together.
void Volume::remember_name(std::uint64_t dir, std::string_view name, const WireAttr& attr) {
  std::lock_guard lock(cache_mutex_);
  const auto until = Clock::now() + options_.cache_for;
  attrs_[attr.id] = CachedAttr{attr, until};
  names_[{dir, std::string(name)}] = CachedName{attr.id, until};
}

// The item's attributes go too, but they can be found only through a cached name. When the name
// isn't cached, a caller that knows the id must drop them itself, as changed does.
void Volume::drop_name(std::uint64_t dir, std::string_view name) {
  std::lock_guard lock(cache_mutex_);
  if (auto it = names_.find(std::pair<std::uint64_t, std::string>{dir, std::string(name)}); it != names_.end()) {
    attrs_.erase(it->second.id);
    names_.erase(it);
  }
  attrs_.erase(dir);  // the folder's times and subfolder count change with its entries
}

void Volume::drop_attr(std::uint64_t id) {
  std::lock_guard lock(cache_mutex_);
  attrs_.erase(id);
}

// Cached names that lead to this id stay, but lookup doesn't answer from a name whose attributes
// are missing, so the next one asks the daemon.
void Volume::forget(std::uint64_t id) { drop_attr(id); }

void Volume::changed(const WireChange& change) {
  switch (change.kind) {
    case ChangeKind::Attributes: drop_attr(change.id); return;
    case ChangeKind::Name:
      // Dropped by id first, because drop_name reaches the item only if this name is cached, and
      // the change may come without a parent or name.
      drop_attr(change.id);
      if (change.parent && change.name) drop_name(*change.parent, *change.name);
      return;
    case ChangeKind::Everything: forget_all(); return;
  }
}

void Volume::forget_all() {
  std::lock_guard lock(cache_mutex_);
  attrs_.clear();
  names_.clear();
}

Result<ChangeBatch> Volume::changes(std::optional<std::uint64_t> since) {
  Fields f;
  // Without a cursor the field is left out altogether rather than sent as 0; ChangeFollower::run
  // starts this way and then passes the last batch's cursor.
  if (since) f.num("since", *since);
  // The daemon holds the request until a change comes or its 20 s pass: the request time-out
  // (60 s) still bounds it.
  VORN_TRY(auto r, call("changes", f.done()));
  auto batch = change_batch_from_json(r.ok);
  if (!batch) return std::unexpected(EIO);
  return std::move(*batch);
}

// All or nothing: one malformed change fails the whole batch. Volume::changes turns that into EIO,
// and the follower keeps its old cursor, so it asks for the same stretch again instead of skipping
// changes.
std::expected<ChangeBatch, std::string> change_batch_from_json(std::string_view text) {
  auto o = object_of(text);
  if (!o) return std::unexpected("a changes reply is not a JSON object");
  ChangeBatch b;
  auto cursor = u64_member(*o, "cursor");
  if (!cursor) return std::unexpected("a changes reply has no cursor");
  b.cursor = *cursor;
  // A missing or non-boolean lost is tolerated and leaves the field's default, unlike cursor and
  // changes, which must be present.
  if (const auto* lost = o->if_contains("lost"); lost != nullptr && lost->is_bool()) b.lost = lost->as_bool();
  const auto* list = o->if_contains("changes");
  if (list == nullptr || !list->is_array()) return std::unexpected("a changes reply has no list of changes");
  for (const auto& v : list->as_array()) {
    if (!v.is_object()) return std::unexpected("a change is not a JSON object");
    const auto& c = v.as_object();
    WireChange w;
    auto id = u64_member(c, "id");
    auto kind = str_member(c, "kind");
    if (!id || !kind) return std::unexpected("a change has no id or kind");
    w.id = *id;
    if (*kind == "attributes") w.kind = ChangeKind::Attributes;
    else if (*kind == "name") w.kind = ChangeKind::Name;
    else if (*kind == "everything") w.kind = ChangeKind::Everything;
    else return std::unexpected("a change of an unknown kind " + *kind);
    // Both may be absent. Volume::changed and ChangeFollower::apply drop a name only when parent
    // and name are both there.
    w.parent = u64_member(c, "parent");
    w.name = str_member(c, "name");
    b.changes.push_back(std::move(w));
  }
  return b;
}

void Volume::disconnect() { client_->close_connection(); }

Result<WireAttr> Volume::lookup(std::uint64_t dir, std::string_view name) {
  {
    // The lock ends with this block: the daemon call below may take long, and remember_name locks
    // the same mutex.
    std::lock_guard lock(cache_mutex_);
    const auto now = Clock::now();
    auto n = names_.find(std::pair<std::uint64_t, std::string>{dir, std::string(name)});
    // An expired entry isn't removed here; it counts as a miss and is overwritten by the reply.
    // Failures aren't cached, so a name that doesn't exist goes to the daemon at each lookup.
    if (n != names_.end() && n->second.until > now) {
      auto a = attrs_.find(n->second.id);
      if (a != attrs_.end() && a->second.until > now) return a->second.attr;
    }
  }
  VORN_TRY(auto r, call("lookup", Fields().num("dir", dir).str("name", name).done()));
  auto a = WireAttr::from_json(r.ok);
  if (!a) return std::unexpected(EIO);
  remember_name(dir, name, *a);
  return *a;
}

Result<WireAttr> Volume::getattr(std::uint64_t id) {
  {
    std::lock_guard lock(cache_mutex_);
    auto a = attrs_.find(id);
    if (a != attrs_.end() && a->second.until > Clock::now()) return a->second.attr;
  }
  // The cache lock is released by now, as attr_call takes it again to store the reply.
  return attr_call("getattr", Fields().num("id", id).done());
}

// Always asks the daemon, since the cache doesn't know whether it holds a folder's full list. The
// attributes that come with the names are cached, so the lookups that tend to follow a listing
// need no calls of their own.
Result<std::vector<DirEntry>> Volume::readdir(std::uint64_t dir) {
  VORN_TRY(auto r, call("readdir", Fields().num("dir", dir).done()));
  auto o = object_of(r.ok);
  const json::value* entries = o ? o->if_contains("entries") : nullptr;
  if (entries == nullptr || !entries->is_array()) return std::unexpected(EIO);
  std::vector<DirEntry> out;
  out.reserve(entries->as_array().size());
  for (const auto& e : entries->as_array()) {
    if (!e.is_object()) return std::unexpected(EIO);
    auto name = str_member(e.as_object(), "name");
    const auto* attr = e.as_object().if_contains("attr");
    if (!name || attr == nullptr) return std::unexpected(EIO);
    // WireAttr::from_json reads text, so the parsed member is written out as JSON again.
    auto a = WireAttr::from_json(json::serialize(*attr));
    if (!a) return std::unexpected(EIO);
    out.push_back(DirEntry{std::move(*name), *a});
  }
  // Runs after the whole list has been read, so a malformed entry gives EIO without leaving part
  // of the list in the cache.
  for (const auto& e : out) remember_name(dir, e.name, e.attr);
  return out;
}

Result<WireAttr> Volume::mkdir(std::uint64_t dir, std::string_view name) {
  // Drops the folder's attributes as well, whose times and subfolder count the new entry changes.
  // Done before the call, so a failed or timed-out request leaves no old answer for this name.
  drop_name(dir, name);
  VORN_TRY(auto a, attr_call("mkdir", Fields().num("dir", dir).str("name", name).done()));
  // attr_call has cached the attributes by id; this adds the name, so a lookup right after
  // creation is answered from the cache.
  remember_name(dir, name, a);
  return a;
}

Result<WireAttr> Volume::create(std::uint64_t dir, std::string_view name) {
  drop_name(dir, name);
  VORN_TRY(auto a, attr_call("create", Fields().num("dir", dir).str("name", name).done()));
  remember_name(dir, name, a);
  return a;
}

Result<WireAttr> Volume::symlink(std::uint64_t dir, std::string_view name, std::string_view target) {
  drop_name(dir, name);
  VORN_TRY(auto a, attr_call("symlink", Fields().num("dir", dir).str("name", name).str("target", target).done()));
  remember_name(dir, name, a);
  return a;
}

Result<std::string> Volume::readlink(std::uint64_t id) {
  VORN_TRY(auto r, call("readlink", Fields().num("id", id).done()));
  auto o = object_of(r.ok);
  auto target = o ? str_member(*o, "target") : std::nullopt;
  if (!target) return std::unexpected(EIO);
  return *target;
}

// The daemon's unlink operation serves files and folders alike, so the kind is checked here: a
// folder gives EISDIR, and rmdir does the reverse with ENOTDIR.
Result<void> Volume::unlink(std::uint64_t dir, std::string_view name) {
  // Makes the lookup below reach the daemon, so the kind that decides isn't a cached one.
  drop_name(dir, name);
  VORN_TRY(auto a, lookup(dir, name));
  if (a.kind == WireKind::Directory) return std::unexpected(EISDIR);
  // The lookup has just cached the name again; left there, it would go on answering for a removed
  // item until it expired.
  drop_name(dir, name);
  VORN_TRY(call("unlink", Fields().num("dir", dir).str("name", name).done()));
  return {};
}

Result<void> Volume::rmdir(std::uint64_t dir, std::string_view name) {
  drop_name(dir, name);
  VORN_TRY(auto a, lookup(dir, name));
  if (a.kind != WireKind::Directory) return std::unexpected(ENOTDIR);
  drop_name(dir, name);
  VORN_TRY(call("unlink", Fields().num("dir", dir).str("name", name).done()));
  return {};
}

// Both names are dropped, and with them both folders' attributes, because the source name goes
// away and the target may now mean another item.
Result<void> Volume::rename(std::uint64_t from_dir, std::string_view from_name, std::uint64_t to_dir,
                            std::string_view to_name, bool no_replace) {
  drop_name(from_dir, from_name);
  drop_name(to_dir, to_name);
  if (no_replace) {
    // Here ENOENT is the wanted answer and lets the rename go on. A found item gives EEXIST, and
    // any other error is returned, since it doesn't show that the name is free.
    auto there = lookup(to_dir, to_name);
    drop_name(to_dir, to_name);
    if (there) return std::unexpected(EEXIST);
    if (there.error() != ENOENT) return std::unexpected(there.error());
  }
  VORN_TRY(call("rename", Fields()
                              .num("from_dir", from_dir)
                              .str("from_name", from_name)
                              .num("to_dir", to_dir)
                              .str("to_name", to_name)
                              .done()));
  return {};
}

// The reply carries the item's new attributes, which take the place of the cached ones under the
// same id.
Result<WireAttr> Volume::set_mode(std::uint64_t id, std::uint32_t mode) {
  return attr_call("set_mode", Fields().num("id", id).num("mode", mode).done());
}

Result<WireAttr> Volume::set_modified(std::uint64_t id, std::uint64_t modified_ms) {
  return attr_call("set_times", Fields().num("id", id).num("modified_ms", modified_ms).done());
}

Result<WireAttr> Volume::truncate(std::uint64_t id, std::uint64_t size) {
  // If the call fails, the size on the daemon's side may be uncertain, so the old one must not be
  // served from the cache.
  drop_attr(id);
  return attr_call("truncate", Fields().num("id", id).num("size", size).done(), {}, true);
}

Result<std::vector<std::uint8_t>> Volume::read(std::uint64_t id, std::uint64_t offset, std::uint64_t len) {
  VORN_TRY(auto r, call("read", Fields().num("id", id).num("offset", offset).num("len", len).done(), {}, true));
  // File bytes travel as the reply's payload beside the JSON, and they aren't cached.
  return std::move(r.payload);
}

Result<WireAttr> Volume::write(std::uint64_t id, std::uint64_t offset, std::span<const std::uint8_t> bytes) {
  // Size and times may change even if the reply is lost, so the cached attributes go before the
  // request; a good reply stores the new ones.
  drop_attr(id);
  return attr_call("write", Fields().num("id", id).num("offset", offset).done(), bytes, true);
}

Result<void> Volume::flush(std::uint64_t id, bool wait) {
  // wait is passed on for the daemon to act on; this call waits for the reply either way, under
  // the transfer time-out.
  VORN_TRY(call("flush", Fields().num("id", id).flag("wait", wait).done(), {}, true));
  return {};
}

Result<void> Volume::sync() {
  VORN_TRY(call("sync", Fields().flag("wait", true).done(), {}, true));
  return {};
}

Result<VolumeStats> Volume::statfs() {
  VORN_TRY(auto r, call("statfs", "{}"));
  auto o = object_of(r.ok);
  if (!o) return std::unexpected(EIO);
  VolumeStats s;
  // A count the daemon leaves out becomes 0 instead of failing the call; only a reply that isn't
  // an object gives EIO.
  s.total_bytes = u64_member(*o, "total_bytes").value_or(0);
  s.free_bytes = u64_member(*o, "free_bytes").value_or(0);
  s.used_bytes = u64_member(*o, "used_bytes").value_or(0);
  s.files = u64_member(*o, "files").value_or(0);
  return s;
}

Result<std::vector<std::uint8_t>> Volume::getxattr(std::uint64_t id, std::string_view name) {
  VORN_TRY(auto r, call("getxattr", Fields().num("id", id).str("name", name).done()));
  // The value comes as raw payload, so it may hold any bytes, including NUL.
  return std::move(r.payload);
}

Result<void> Volume::setxattr(std::uint64_t id, std::string_view name, std::span<const std::uint8_t> value,
                              XattrPolicy policy) {
  // The reply brings no attributes to store, so the cached ones are dropped and the next getattr
  // fetches them anew.
  drop_attr(id);
  VORN_TRY(call("setxattr", Fields().num("id", id).str("name", name).str("policy", policy_name(policy)).done(), value));
  return {};
}

Result<std::vector<std::string>> Volume::listxattr(std::uint64_t id) {
  VORN_TRY(auto r, call("listxattr", Fields().num("id", id).done()));
  auto o = object_of(r.ok);
  const json::value* names = o ? o->if_contains("names") : nullptr;
  if (names == nullptr || !names->is_array()) return std::unexpected(EIO);
  std::vector<std::string> out;
  for (const auto& n : names->as_array()) {
    // One entry that isn't a string fails the whole list, so a caller never gets a shortened one.
    if (!n.is_string()) return std::unexpected(EIO);
    out.emplace_back(n.as_string());
  }
  return out;
}

Result<void> Volume::removexattr(std::uint64_t id, std::string_view name) {
  drop_attr(id);
  VORN_TRY(call("removexattr", Fields().num("id", id).str("name", name).done()));
  return {};
}

}  // namespace vorn::fskit_module
