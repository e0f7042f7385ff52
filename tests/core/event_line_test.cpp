/*
 * Checks that event lines reach their stream whole and end in exactly one line feed. Each test
 * sends stdout (first argument) or stderr (second) into a pipe, with -1 for a stream left alone.
 * It undoes this and closes the write end before it expects the reader to finish, since read_all
 * needs the end of file.
 */
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "quarvel/core/event_line.hpp"
#include "read_all.hpp"

namespace quarvel {
namespace {

using testing::read_all;

TEST(EventLines, LinesFromManyThreadsNeverInterleave) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    redirect_event_streams(-1, fds[1]);
    std::string reader_output;
    // Reads while the writers run: 1600 lines of over 300 bytes exceed a pipe's usual capacity,
    // and the writers would block.
    std::thread reader([&] { reader_output = read_all(fds[0]); });

    const std::string payload(300, 'x');
    std::vector<std::thread> writers;
    for (int t = 0; t < 8; ++t)
        writers.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) err_line("EVENT thread={} seq={} payload={}", t, i, payload);
        });
    for (auto& w : writers) w.join();
    redirect_event_streams(-1, -1);
    ::close(fds[1]);
    reader.join();
    ::close(fds[0]);

    std::size_t lines = 0, start = 0;
    while (start < reader_output.size()) {
        auto end = reader_output.find('\n', start);
        ASSERT_NE(end, std::string::npos);
        std::string line = reader_output.substr(start, end - start);
        ASSERT_EQ(line.rfind("EVENT thread=", 0), 0u) << line;
        // 9 is the length of " payload=".
        ASSERT_EQ(line.substr(line.size() - payload.size() - 9), " payload=" + payload);
        ++lines;
        start = end + 1;
    }
    EXPECT_EQ(lines, 8u * 200u);
}

TEST(EventLines, AddsExactlyOneLineFeed) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    redirect_event_streams(fds[1], -1);
    out_line("AGENT_DRAINED session_id={}", "s1");
    write_line(EventStream::Stdout, "already ended\n");
    redirect_event_streams(-1, -1);
    ::close(fds[1]);
    EXPECT_EQ(read_all(fds[0]), "AGENT_DRAINED session_id=s1\nalready ended\n");
    ::close(fds[0]);
}

}  // namespace
}  // namespace quarvel
