#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "StartupNotice.h"

// A pattern is flagged only when no Origin host can ever match it: the router compares against
// the host alone, which browsers send in lower case.
TEST(StartupNotice, UnmatchablePatterns) {
    struct Case {
        std::string list;
        std::vector<std::string> flagged;
    };
    const std::vector<Case> cases = {
        {"", {}},
        {"localhost, *.a.test,127.0.0.?", {}},
        {"https://a.test", {"https://a.test"}},
        {"a.test:8443", {"a.test:8443"}},
        {"a.test/app", {"a.test/app"}},
        {"[::1]", {"[::1]"}},
        {"Example.test", {"Example.test"}},
        {"*.A*", {"*.A*"}},
        // Flagged as written once trimmed, in list order; good ones around them are left out.
        {" ok.test ,\thttp://x.test:80/ , *.Upper.test, fine-1.test", {"http://x.test:80/", "*.Upper.test"}},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(c.flagged, StartupNotice::UnmatchablePatterns(c.list)) << "list: " << c.list;
    }
}
