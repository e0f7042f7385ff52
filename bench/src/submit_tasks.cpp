// Queues COUNT tasks of one tool for a device in the reference Gateway's database.
//
//   quarvel-bench-submit DATABASE DEVICE_ID TOOL ARGUMENTS_JSON COUNT
#include <cstdio>

#include "task_seed.hpp"

int main(int argc, char** argv) {
    using namespace quarvel::bench;
    if (argc != 6) die("usage: quarvel-bench-submit DATABASE DEVICE_ID TOOL ARGUMENTS_JSON COUNT");
    auto arguments = quarvel::gateway::Json::parse(argv[4], nullptr, false);
    if (arguments.is_discarded()) die(std::string("ARGUMENTS_JSON is not JSON: ") + argv[4]);
    auto store = open_seed_store(argv[1]);
    submit_tasks(store, argv[2], argv[3], arguments, parse_unsigned(argv[5], "COUNT"));
    return 0;
}
