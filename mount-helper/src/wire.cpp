/*
 * Turns the mount helper's requests and replies into JSON text and back, and carries a decoded
 * request to the service. Compile-time descriptions of the structs feed the Codec specialisations,
 * which the four encode and decode functions go through. answer() decodes a header, calls the
 * matching service method and packs the outcome into a Reply. prepare_reply_from() and
 * remove_reply_from() turn a decoded Reply back into a typed result and refuse a shape that does
 * not fit the operation.
 */
#include "vorn/mount_helper/wire.h"

#include <array>

#include "vorn/base/overloaded.h"
#include "vorn/codec/record.h"

namespace vorn::mount_helper {
namespace {

using codec::Absent;
using codec::WriteAs;

constexpr auto prepare_desc =
    codec::describe_struct<PrepareRequest>("struct PrepareRequest", codec::field("name", &PrepareRequest::name));
constexpr auto remove_desc =
    codec::describe_struct<RemoveRequest>("struct RemoveRequest", codec::field("path", &RemoveRequest::path));
// The op strings and the struct descriptions stand in the same order, prepare first, so a new
// operation goes at the same place in both lists.
constexpr auto request_desc = codec::describe_tagged(
    "op", "internally tagged enum Request", &Request::v, std::array<std::string_view, 2>{prepare_op, remove_op},
    codec::TagRules{}, prepare_desc, remove_desc);
// An unset member is left out of the JSON, so a Reply with neither member set is written as {}.
constexpr auto reply_desc = codec::describe_struct<Reply>(
    "struct Reply", codec::field("path", &Reply::path, Absent::MapOnly, WriteAs::OmitIfNone),
    codec::field("error", &Reply::error, Absent::MapOnly, WriteAs::OmitIfNone));

}  // namespace
}  // namespace vorn::mount_helper

namespace vorn::codec {
// The specialisations must come before the functions below, whose calls to to_json and from_json
// instantiate them.
template <>
struct Codec<mount_helper::Request> : TaggedCodec<mount_helper::Request, mount_helper::request_desc> {};
template <>
struct Codec<mount_helper::Reply> : StructCodec<mount_helper::Reply, mount_helper::reply_desc> {};
}  // namespace vorn::codec

namespace vorn::mount_helper {

std::string encode_request(const Request& request) { return codec::to_json(request); }
codec::Result<Request> decode_request(std::string_view header) { return codec::from_json<Request>(header); }
std::string encode_reply(const Reply& reply) { return codec::to_json(reply); }
codec::Result<Reply> decode_reply(std::string_view header) { return codec::from_json<Reply>(header); }

Reply answer(MountHelperProtocol& service, std::string_view header) {
  Reply reply;
  auto request = decode_request(header);
  // A header that does not decode ends here, before the service is called.
  if (!request) {
    reply.error = "bad request: " + request.error().text();
    return reply;
  }
  std::visit(Overloaded{
                 [&](const PrepareRequest& r) {
                   auto done = service.prepareMountpointWithName(r.name);
                   if (done) reply.path = std::move(*done);
                   else reply.error = std::move(done.error());
                 },
                 [&](const RemoveRequest& r) {
                   auto done = service.removeMountpointWithPath(r.path);
                   // Success leaves both members unset; that empty reply is how a removal reports
                   // that it worked.
                   if (!done) reply.error = std::move(done.error());
                 },
             },
             request->v);
  return reply;
}

PrepareReply prepare_reply_from(const Reply& reply) {
  // Equal flags mean both or neither is set. Past this check exactly one is, so without an error
  // the path must have a value.
  if (reply.path.has_value() == reply.error.has_value())
    return std::unexpected(std::string("the mount helper's reply holds ") +
                           (reply.path ? "both a path and an error" : "neither a path nor an error"));
  if (reply.error) return std::unexpected(*reply.error);
  return *reply.path;
}

RemoveReply remove_reply_from(const Reply& reply) {
  // Tested before the error, so a reply holding both is reported for its shape and its error text
  // is dropped.
  if (reply.path) return std::unexpected(std::string("the mount helper's reply to a removal holds a path"));
  if (reply.error) return std::unexpected(*reply.error);
  return {};
}

}  // namespace vorn::mount_helper
