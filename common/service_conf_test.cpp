/*
 * Pins the text form of Conf from both sides: the exact text that encodeConf and yamlScalar
 * produce, and what parseConf accepts or refuses. The quoting table also feeds each written scalar
 * back through parseConf, which holds writer and reader to the same rules. The cases work on
 * strings in memory, so no file is needed.
 */
#include "common/service_conf.h"

#include <gtest/gtest.h>

namespace corvelle {
namespace {

TEST(ServiceConf, EncodesThreeKeysInOrder) {
    EXPECT_EQ(encodeConf({}), "data_dir: \"\"\nis_logging: false\nos: \"\"\n");
    EXPECT_EQ(encodeConf({"/home/me/Corvelle", true, "uos"}),
              "data_dir: /home/me/Corvelle\nis_logging: true\nos: uos\n");
}

TEST(ServiceConf, QuotesWhatPlainYamlWouldMisread) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"true", "\"true\""},
        {"no", "\"no\""},
        {"123", "\"123\""},
        {"1.5", "\"1.5\""},
        {"null", "\"null\""},
        {"~", "\"~\""},
        {"a: b", "\"a: b\""},
        {"#x", "\"#x\""},
        {" lead", "\" lead\""},
        {"trail ", "\"trail \""},
        {"-dash", "\"-dash\""},
        {"say \"x\"", "\"say \\\"x\\\"\""},
        {"/data dir/x", "/data dir/x"},
        {"C:\\data", "\"C:\\\\data\""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(yamlScalar(c.in), c.out) << c.in;
        // Whatever we write reads back as the same value.
        auto back = parseConf("data_dir: " + yamlScalar(c.in) + "\n");
        // Stops here on a failed parse, because the next line dereferences the result.
        ASSERT_TRUE(back) << c.in;
        EXPECT_EQ(back->DataDir, c.in);
    }
}

TEST(ServiceConf, ParsesKnownKeysAndIgnoresOthers) {
    auto conf = parseConf("os: ubuntu\nextra: [1, 2]\nis_logging: yes\n");
    ASSERT_TRUE(conf);
    EXPECT_EQ(*conf, (Conf{"", true, "ubuntu"}));
    auto empty = parseConf("");
    ASSERT_TRUE(empty);
    EXPECT_EQ(*empty, Conf{});
}

TEST(ServiceConf, RejectsWrongKindsAndBrokenYaml) {
    // "a: b: c" and the unclosed list fail as YAML; the plain string and the "- a" list parse but
    // are not mappings.
    for (const char* text : {"is_logging: maybe\n", "data_dir: [a, b]\n", "just a string\n",
                             "data_dir: [unclosed\n", "a: b: c\n", "- a\n- b\n", "os: {a: 1}\n"}) {
        EXPECT_FALSE(parseConf(text)) << text;
    }
}

}  // namespace
}  // namespace corvelle
