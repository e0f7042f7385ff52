#include "quarvel/build_info/build_info.hpp"

namespace quarvel::build_info {

std::string version_line(std::string_view component) {
    std::string line;
    line.append(product_name).append(" ").append(component).append(" ").append(version);
    line.append(" (").append(build_id).append(")");
    return line;
}

}  // namespace quarvel::build_info
