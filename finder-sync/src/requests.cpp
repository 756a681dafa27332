/*
 * Builds the JSON fields of each daemon request by hand and hands them, with the operation's name,
 * to request<T>, whose type argument picks the reply to expect. Calls that act on several items
 * share idsFields.
 */
#include "vorn/finder_sync/requests.h"

#include "vorn/codec/json.h"

namespace vorn::finder_sync {

// Every alternative of `v` needs a text(), and all with one return type, or the visit does not
// compile.
std::string RequestError::text() const {
  return std::visit([](const auto& e) { return e.text(); }, v);
}

// Ids 7 and 9 give {"ids":[7,9]}; an empty span gives {"ids":[]}.
std::string idsFields(std::span<const std::uint64_t> ids) {
  std::string out = "{\"ids\":[";
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i > 0) out.push_back(',');
    out += std::to_string(ids[i]);
  }
  out += "]}";
  return out;
}

Requested<WireStats> stats(DaemonClient& client) { return request<WireStats>(client, "stats", "{}"); }

Requested<WireResolved> resolve(DaemonClient& client, std::string_view path) {
  std::string fields = "{\"path\":";
  // A path may hold quotes or backslashes, which would break the JSON if pasted in raw.
  codec::append_json_string(fields, path);
  fields.push_back('}');
  return request<WireResolved>(client, "resolve", fields);
}

Requested<WireItemStates> itemStates(DaemonClient& client, std::span<const std::uint64_t> ids) {
  return request<WireItemStates>(client, "item_states", idsFields(ids));
}

Requested<WireDirStates> dirStates(DaemonClient& client, std::uint64_t id) {
  return request<WireDirStates>(client, "dir_states", "{\"id\":" + std::to_string(id) + "}");
}

Requested<WireNothing> pin(DaemonClient& client, std::span<const std::uint64_t> ids, bool on, bool evict) {
  std::string fields = idsFields(ids);
  // Drops the closing brace so that more fields can follow; the evict line puts it back:
  // {"ids":[7]} becomes {"ids":[7],"on":true,"evict":false}.
  fields.pop_back();
  fields += on ? ",\"on\":true" : ",\"on\":false";
  fields += evict ? ",\"evict\":true}" : ",\"evict\":false}";
  return request<WireNothing>(client, "pin", fields);
}

Requested<WireFreedSpace> freeUpSpace(DaemonClient& client, std::span<const std::uint64_t> ids) {
  return request<WireFreedSpace>(client, "free_up_space", idsFields(ids));
}

Requested<WirePins> pins(DaemonClient& client) { return request<WirePins>(client, "pins", "{}"); }

Requested<WireStateChanges> stateChanges(DaemonClient& client, std::optional<std::uint64_t> since) {
  // With no cursor the field is left out, so 0 remains a real cursor, sent as {"since":0}.
  const std::string fields = since ? "{\"since\":" + std::to_string(*since) + "}" : std::string("{}");
  return request<WireStateChanges>(client, "state_changes", fields);
}

}  // namespace vorn::finder_sync
