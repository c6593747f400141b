#include "base/json/json.h"

#include <gtest/gtest.h>

namespace vemra::json {
namespace {

struct Inner {
  std::string name;
  int64_t n = 0;
};
VEMRA_JSON_FIELDS(Inner, VEMRA_F(name), VEMRA_FK(n, "count"))

struct Outer {
  std::string kind;
  std::optional<Inner> inner;
  std::vector<Inner> list;
  std::optional<std::vector<std::string>> maybe;
  std::map<std::string, int> map;
  Raw raw;
  Bytes bytes;
  bool flag = false;
  double ratio = 0;
};
VEMRA_JSON_FIELDS(Outer, VEMRA_F(kind), VEMRA_F(inner), VEMRA_F(list), VEMRA_F(maybe), VEMRA_F(map),
                  VEMRA_F(raw), VEMRA_F(bytes), VEMRA_F(flag), VEMRA_F(ratio))

TEST(WriteTest, Smoke) {
  Outer o;
  o.kind = "a<b";
  o.list.push_back({"x", 3});
  o.map["z"] = 1;
  o.map["a"] = 2;
  o.raw.text = "{ \"k\" : [1, 2] }";
  o.bytes.data = "hi";
  o.ratio = 1.5e-7;
  EXPECT_EQ(Write(o),
            R"({"kind":"a\u003cb","inner":null,"list":[{"name":"x","count":3}],"maybe":null,"map":{"a":2,"z":1},"raw":{"k":[1,2]},"bytes":"aGk=","flag":false,"ratio":1.5e-7})");
  auto back = ReadLenient<Outer>(Write(o));
  ASSERT_TRUE(back.has_value()) << back.error().text();
  EXPECT_EQ(back->kind, "a<b");
  EXPECT_EQ(back->list[0].n, 3);
  EXPECT_EQ(back->raw.text, R"({"k":[1,2]})");
  EXPECT_EQ(back->bytes.data, "hi");
}

}  // namespace
}  // namespace vemra::json
