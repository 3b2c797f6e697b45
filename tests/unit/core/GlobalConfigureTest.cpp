#include <atomic>
#include <cstddef>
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
                // The patterns a request matches against belong to the text published with them.
                const auto list = configure.GetCorsList();
                const std::size_t pieces = list->text == a ? 1 : 2;
                if ((list->text != a && list->text != b) || list->patterns.size() != pieces) ++bad;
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

TEST(GlobalConfigure, CorsRegexSplitsIntoTrimmedPatterns) {
    struct Case {
        std::string text;
        std::vector<std::string> patterns;
    };
    const Case cases[] = {
        {"", {}},
        {"a", {"a"}},
        {" *.a.com , b.org ", {"*.a.com", "b.org"}},
        {"\t127.0.0.1 ,\vlocal* \n", {"127.0.0.1", "local*"}},
        // A trailing comma adds nothing; an empty piece anywhere else is a pattern (matching
        // only the empty host).
        {"a,", {"a"}},
        {",", {""}},
        {"a, ", {"a", ""}},
        {",a", {"", "a"}},
        {"a,,b", {"a", "", "b"}},
        {" ", {""}},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(GlobalConfigure::SplitCorsRegex(c.text), c.patterns) << "'" << c.text << "'";
        GlobalConfigure configure;
        configure.SetCorsRegex(c.text);
        EXPECT_EQ(configure.GetCorsList()->patterns, c.patterns) << "'" << c.text << "'";
        EXPECT_EQ(configure.GetCorsRegex(), c.text);
    }
}
