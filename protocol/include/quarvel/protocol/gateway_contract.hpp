// What the agent relies on from the Gateway: its endpoint paths, how a request URL is made,
// which statuses mean success, and how a status is shown in messages.
#pragma once

#include <string>
#include <string_view>

namespace quarvel::gateway {

// Each views a string literal, so `.data()` is also the path as a terminated C string.
namespace path {
inline constexpr std::string_view enroll = "/v3/device/enroll";
inline constexpr std::string_view request_enrollment = "/v3/device/request-enrollment";
inline constexpr std::string_view challenge = "/v3/device/challenge";
inline constexpr std::string_view connect = "/v3/device/connect";
inline constexpr std::string_view heartbeat = "/v3/device/heartbeat";
inline constexpr std::string_view resume = "/v3/device/resume";
inline constexpr std::string_view poll_batch = "/v3/device/tasks/poll-batch";
inline constexpr std::string_view accepted = "/v3/device/tasks/accepted";
inline constexpr std::string_view rejected = "/v3/device/tasks/rejected";
inline constexpr std::string_view local_approval_wait = "/v3/device/tasks/local-approval-wait";
inline constexpr std::string_view completed = "/v3/device/tasks/completed";
inline constexpr std::string_view reconcile_completion = "/v3/device/tasks/reconcile-completion";
inline constexpr std::string_view cancellations = "/v3/device/tasks/cancellations";
inline constexpr std::string_view oauth_approve_from_device = "/v3/oauth/approve-from-device";
}  // namespace path

// The origin with every trailing "/" removed, followed by the path.
std::string endpoint_url(std::string_view origin, std::string_view path);

// 200 to 299 inclusive.
constexpr bool is_success(unsigned status) { return status >= 200 && status <= 299; }

// The standard reason phrase, or "" for a code without one.
std::string_view reason_phrase(unsigned status);

// "409 Conflict"; "599 <unknown status code>" for a code without a standard phrase.
std::string status_display(unsigned status);

}  // namespace quarvel::gateway
