#include "console/console_state.hpp"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid.hpp>

#include "identity/hex.hpp"

namespace quarvel::agent {

std::string make_console_token(std::string_view prefix) {
    // One generator per call: it is not thread-safe, and tokens are made rarely.
    boost::uuids::random_generator generate;
    const boost::uuids::uuid id = generate();
    return std::string(prefix) + hex_encode(std::span<const std::uint8_t>(id.data, id.size()));
}

void ConfirmationTokens::issue(std::string token, std::string request_id) {
    std::lock_guard lock(mutex_);
    // A burst of page views discards every earlier token at once, so at most 32 are kept.
    if (tokens_.size() > max_kept) tokens_.clear();
    tokens_.insert_or_assign(std::move(token), std::move(request_id));
}

std::optional<std::string> ConfirmationTokens::take(const std::string& token) {
    std::lock_guard lock(mutex_);
    auto found = tokens_.find(token);
    if (found == tokens_.end()) return std::nullopt;
    auto request_id = std::move(found->second);
    tokens_.erase(found);
    return request_id;
}

std::size_t ConfirmationTokens::size() const {
    std::lock_guard lock(mutex_);
    return tokens_.size();
}

}  // namespace quarvel::agent
