#pragma once

namespace platform {

// A surface protocol: one method, fetchSurfaceWithReply:, whose reply carries one shared surface
// or none. Both ends name the protocol in every request and reply, so a service that speaks
// another protocol is told apart from one that has no surface.
//
// On the wire (framed JSON, see ipc/Channel):
//   request  {"protocol": <name>, "method": "fetchSurfaceWithReply:", "request": <n>}
//   reply    {"request": <n>, "surface": null}
//            {"request": <n>, "surface": {"width", "height", "stride", "format": "BGRA"}} + 1 memfd
//   refusal  {"request": <n>, "error": "unsupported protocol" | "unknown method"}
struct SurfaceProtocol
{
    const char* name;
    const char* serviceName;
};

inline constexpr char kFetchSurfaceMethod[] = "fetchSurfaceWithReply:";

} // namespace platform
