// Registering this device with the Gateway: token enrollment (the `enroll` command, or `run`
// given a token) and the pending enrollment request that waits for an operator's approval.
// Both end by storing "enrollment.json" in the state directory.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "config/settings.hpp"
#include "gateway/http_client.hpp"
#include "quarvel/core/result.hpp"

namespace quarvel::agent {

// Builds the HTTP client an enrollment uses. Production builds it with the enrollment
// timeouts (connect 5 s, request 15 s); tests supply one that trusts their own Gateway.
using EnrollmentClientFactory = std::function<Result<std::shared_ptr<HttpClient>>()>;

EnrollmentClientFactory production_enrollment_client();

// Checks the URL, prepares the state directory, loads or creates the device key, POSTs an
// EnrollmentRequest, stores the record and prints the Device ID / Gateway block on stdout.
// The settings give the state directory and the host name; both are taken when the call is
// made, so `settings` need not outlive it.
boost::asio::awaitable<Status> enroll(const Settings& settings, std::string gateway_url, std::string enrollment_token,
                                      EnrollmentClientFactory build_client = production_enrollment_client());

// As `enroll` without a token and without URL checks; prints "ENROLLMENT_PENDING device_id={}".
boost::asio::awaitable<Status> request_pending_enrollment(
    const Settings& settings, std::string gateway_url,
    EnrollmentClientFactory build_client = production_enrollment_client());

// The URL rules of token enrollment, applied to the URL without trailing "/".
Status check_enrollment_url(std::string_view gateway_url);

}  // namespace quarvel::agent
