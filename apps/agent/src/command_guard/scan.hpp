// What the parts of one reading of a command share: the refusal, once there is one, the
// expansion budget it draws on and how deeply it is nested.
#pragma once

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>
#include <utility>

#include "command_guard/command_guard.hpp"

namespace quarvel::agent::command_guard {

class Scan {
   public:
    explicit Scan(std::size_t expansion_budget) : budget_(expansion_budget) {}
    Scan(const Scan&) = delete;
    Scan& operator=(const Scan&) = delete;

    // Counts one level of nesting for as long as it lives.
    class Nest {
       public:
        explicit Nest(Scan& scan) : scan_(scan) {
            if (++scan_.depth_ > max_nesting + 1) scan_.refuse(CommandRefusal::Reason::TooComplex);
        }
        ~Nest() { --scan_.depth_; }
        Nest(const Nest&) = delete;
        Nest& operator=(const Nest&) = delete;
        bool ok() const { return !scan_.refusal_; }

       private:
        Scan& scan_;
    };

    void refuse(CommandRefusal::Reason reason, std::string name = {}) {
        if (!refusal_) refusal_ = CommandRefusal{reason, std::move(name)};
    }

    void charge(std::size_t bytes) {
        if (bytes > budget_) refuse(CommandRefusal::Reason::TooComplex);
        budget_ -= std::min(bytes, budget_);
    }

    bool refused() const { return refusal_.has_value(); }
    const std::optional<CommandRefusal>& refusal() const { return refusal_; }
    int depth() const { return depth_; }

    int no_arith = 0;  // inside a "((" read again as subshells: "((" is not arithmetic there

   private:
    std::optional<CommandRefusal> refusal_;
    int depth_ = 0;
    std::size_t budget_;
};

}  // namespace quarvel::agent::command_guard
