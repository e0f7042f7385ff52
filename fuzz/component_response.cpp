// One response line from a component program, as the agent decodes it. Besides not crashing:
// only API version 1.0 is ever accepted, and an accepted response written out again (as the
// SDK writes it) decodes to the same response, with or without a carriage return.
#include <string>
#include <string_view>

#include "fuzz_support.hpp"
#include "quarvel/component_runtime/codec.hpp"

using namespace quarvel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto response = component_runtime::decode_response(fuzz::as_text(data, size));
    if (!response) return 0;
    fuzz::require(response->api_version == component_api::ComponentApiVersion::current(),
                  "only version 1.0 is accepted");
    const std::string written = response->to_json().dump();
    for (const std::string& line : {written + "\n", written + "\r\n"}) {
        auto again = component_runtime::decode_response(line);
        fuzz::require(bool(again), "a written response decodes again", line);
        fuzz::require(*again == *response, "a written response reads back equal", line);
    }
    return 0;
}
