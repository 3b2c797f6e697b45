#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "GlobalConfigure.h"

// The allowed-site loader replaces CorsRegex while requests read it: readers must only ever
// see one of the whole values.
TEST(GlobalConfigure, CorsRegexHandOverIsWhole) {
    GlobalConfigure configure;
    const std::string a(4000, 'a');
    const std::string b = "*.example.com," + std::string(100, 'b');
    configure.SetCorsRegex(a);
    std::atomic<bool> stop{false};
    std::atomic<long> bad{0}, reads{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < 4; ++i) {
        readers.emplace_back([&] {
            while (!stop) {
                const std::string seen = configure.GetCorsRegex();
                if (seen != a && seen != b) ++bad;
                ++reads;
            }
        });
    }
    std::thread writer([&] {
        for (int i = 0; i < 20000; ++i) configure.SetCorsRegex(i % 2 ? a : b);
        stop = true;
    });
    writer.join();
    for (auto &r : readers) r.join();
    EXPECT_EQ(0, bad.load());
    EXPECT_GT(reads.load(), 0);
}
