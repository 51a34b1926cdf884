#include "lib/json.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <string_view>

namespace {

namespace json = lib::json;
using json::Value;
using json::Writer;

std::string escaped(std::string_view s) {
  std::string out;
  json::appendString(out, s);
  return out;
}

TEST(JsonWrite, StringEscaping) {
  struct C {
    std::string_view in, want;
  };
  const C cases[] = {
      {"", R"("")"},
      {"plain ä / €", R"("plain ä / €")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string_view("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"<a href='x'>R&D</a>", R"("\u003ca href='x'\u003eR\u0026D\u003c/a\u003e")"},
      {"x\u2028y\u2029z", R"("x\u2028y\u2029z")"},
      {"a\xff"
       "b",
       R"("a\ufffdb")"},
      {"\xe3\x80", R"("\ufffd\ufffd")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"\U0001F600", "\"\U0001F600\""},
  };
  for (const auto& c : cases) EXPECT_EQ(escaped(c.in), c.want) << c.want;
}

TEST(JsonWrite, NumbersAsECMAScriptPrintsThem) {
  struct C {
    double in;
    std::string_view want;
  };
  const C cases[] = {
      {0, "0"},
      {-0.0, "0"},
      {1, "1"},
      {-1, "-1"},
      {1.5, "1.5"},
      {1e21, "1e+21"},
      {1.5e21, "1.5e+21"},
      {1e20, "100000000000000000000"},
      {123456789012345680000.0, "123456789012345680000"},
      {1e-6, "0.000001"},
      {1.5e-6, "0.0000015"},
      {1e-7, "1e-7"},
      {-1.25e-7, "-1.25e-7"},
      {0.1, "0.1"},
      {0.000123, "0.000123"},
      {52.52, "52.52"},
      {13.405, "13.405"},
      {-273.15, "-273.15"},
      {100, "100"},
      {123456.789, "123456.789"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(json::formatNumber(c.in), c.want) << c.want;
}

void writeSample(Writer& w) {
  w.beginObject();
  w.key("a").beginArray().integer(1).number(2.5).boolean(true).null().integer(-7).endArray();
  w.key("b").beginObject().endObject();
  w.key("c").beginArray().endArray();
  w.key("m").stringMap({{"b", "2"}, {"a", "1"}, {"B", "3"}});
  w.key("n").beginArray().beginObject().key("x").string("<y>").endObject().beginArray().endArray().endArray();
  w.endObject();
}

TEST(JsonWrite, CompactLayout) {
  Writer w;
  writeSample(w);
  EXPECT_EQ(w.finish(),
            R"({"a":[1,2.5,true,null,-7],"b":{},"c":[],"m":{"B":"3","a":"1","b":"2"},"n":[{"x":"\u003cy\u003e"},[]]})"
            "\n");
}

TEST(JsonWrite, IndentedLayout) {
  Writer w(Writer::Style::indented);
  writeSample(w);
  EXPECT_EQ(w.finish(),
            "{\n"
            "  \"a\": [\n"
            "    1,\n"
            "    2.5,\n"
            "    true,\n"
            "    null,\n"
            "    -7\n"
            "  ],\n"
            "  \"b\": {},\n"
            "  \"c\": [],\n"
            "  \"m\": {\n"
            "    \"B\": \"3\",\n"
            "    \"a\": \"1\",\n"
            "    \"b\": \"2\"\n"
            "  },\n"
            "  \"n\": [\n"
            "    {\n"
            "      \"x\": \"\\u003cy\\u003e\"\n"
            "    },\n"
            "    []\n"
            "  ]\n"
            "}\n");
}

TEST(JsonWrite, TopLevelValues) {
  EXPECT_EQ(Writer().string("x").finish(), "\"x\"\n");
  EXPECT_EQ(Writer(Writer::Style::indented).beginArray().endArray().finish(), "[]\n");
  EXPECT_EQ(Writer(Writer::Style::indented).beginObject().endObject().finish(), "{}\n");
  EXPECT_EQ(Writer().null().finish(), "null\n");
}

TEST(JsonParse, FirstValueOnly) {
  struct C {
    std::string_view in;
    Value want;
  };
  const C cases[] = {
      {"{}xyz", Value::object()},
      {"  [1,2] [3]", Value::array({1, 2})},
      {"123abc", 123},
      {"\"s\" trailing", "s"},
      {"null, whatever", nullptr},
      {"true}", true},
      {"{\"a\":{\"b\":[]}}\n{\"c\":1}", Value::parse(R"({"a":{"b":[]}})")},
  };
  for (const auto& c : cases) {
    auto v = json::parseFirst(c.in);
    ASSERT_TRUE(v) << c.in << ": " << v.error().message;
    EXPECT_EQ(*v, c.want) << c.in;
  }
}

TEST(JsonParse, WholeTextMustBeOneValue) {
  for (std::string_view ok : {"{} \n\t", "0.5", "-1.5e+3\n", "true ", "\"a\\\"\"", "[\"]\"]"}) {
    auto v = json::parse(ok);
    EXPECT_TRUE(v) << ok << ": " << v.error().message;
  }
  struct C {
    std::string_view in, want;
  };
  const C cases[] = {
      {"{}x", R"(JSON: unerwartetes Zeichen "x" nach dem Wert an Byte 3)"},
      {"123 4", R"(JSON: unerwartetes Zeichen "4" nach dem Wert an Byte 5)"},
      {"0.5x", R"(JSON: unerwartetes Zeichen "x" nach dem Wert an Byte 4)"},
      {"2.5e3-", R"(JSON: unerwartetes Zeichen "-" nach dem Wert an Byte 6)"},
      {"nullnull", R"(JSON: unerwartetes Zeichen "n" nach dem Wert an Byte 5)"},
      {"\"a\\\"]\" ]", R"(JSON: unerwartetes Zeichen "]" nach dem Wert an Byte 8)"},
      {"[\"\xff\"]}", R"(JSON: unerwartetes Zeichen "}" nach dem Wert an Byte 6)"},
  };
  for (const auto& c : cases) {
    auto v = json::parse(c.in);
    ASSERT_FALSE(v) << c.in;
    EXPECT_EQ(v.error().message, c.want) << c.in;
  }
}

TEST(JsonParse, Errors) {
  struct C {
    std::string_view in, want;
  };
  const C cases[] = {
      {"", "unerwartetes Ende der JSON-Eingabe"},
      {" \n ", "unerwartetes Ende der JSON-Eingabe"},
      {"{", "unerwartetes Ende der JSON-Eingabe"},
      {"{\"a\":", "unerwartetes Ende der JSON-Eingabe"},
      {"\"abc", "unerwartetes Ende der JSON-Eingabe"},
      {"tru", "unerwartetes Ende der JSON-Eingabe"},
      {"{x}", R"(JSON-Syntaxfehler: unerwartetes Zeichen "x" an Byte 2)"},
      {"[1,]", R"(JSON-Syntaxfehler: unerwartetes Zeichen "]" an Byte 4)"},
      {"\"a\x01\"", R"(JSON-Syntaxfehler: unerwartetes Zeichen "\x01" an Byte 3)"},
      // The position counts the bytes of the input, not of the repaired text.
      {"[\"\xff\xff\", x]", R"(JSON-Syntaxfehler: unerwartetes Zeichen "x" an Byte 8)"},
      {"1e400", "JSON: Zahl 1e400 außerhalb des Wertebereichs an Byte 1"},
      {"[1, -1e400]", "JSON: Zahl -1e400 außerhalb des Wertebereichs an Byte 5"},
  };
  for (const auto& c : cases) {
    auto v = json::parseFirst(c.in);
    ASSERT_FALSE(v) << c.in;
    EXPECT_EQ(v.error().message, c.want) << c.in;
  }
}

// Kept, a number that no double holds stands as a value of its own where it
// is; what follows it is read as usual, and nothing takes it for a number.
TEST(JsonParse, OutOfRangeNumbersCanBeKept) {
  struct C {
    std::string in;
    const char* pointer;  // where the kept number is
    std::string shown;
  };
  const C cases[] = {
      {"1e400", "", "1e400"},
      {R"({"x": -1E+400, "y": "a"})", "/x", "-1E+400"},
      {R"([0.5e309, 1e-400, 1.7976931348623157e308])", "/0", "0.5e309"},
      {R"({"s": "1e400", "n": [2e999]})", "/n/0", "2e999"},
      {"[" + std::string(400, '9') + "]", "/0", std::string(32, '9') + "…"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_FALSE(json::parse(c.in)) << "refused unless kept";
    auto v = json::parse(c.in, json::OutOfRange::keep);
    ASSERT_TRUE(v) << v.error().message;
    const Value& kept = v->at(nlohmann::ordered_json::json_pointer(c.pointer));
    EXPECT_TRUE(json::isOutOfRange(kept));
    EXPECT_FALSE(kept.is_number());
    EXPECT_EQ(json::typeErrorText(kept, "Text", "x"),
              "JSON: Zahl " + std::string(c.shown) + " außerhalb des Wertebereichs bei \"x\"");
  }
  // Everything else reads as it would without.
  auto v = json::parse(R"({"x": 1e400, "s": "1e400", "small": 1e-400, "max": 1.7976931348623157e308, "i": -7})",
                       json::OutOfRange::keep);
  ASSERT_TRUE(v);
  EXPECT_EQ((*v)["s"], "1e400");
  EXPECT_EQ((*v)["small"], 0.0);
  EXPECT_EQ((*v)["max"], 1.7976931348623157e308);
  EXPECT_EQ((*v)["i"], -7);
  EXPECT_FALSE(json::isOutOfRange((*v)["i"]));
  // Errors keep their positions.
  auto bad = json::parse("[1e400, x]", json::OutOfRange::keep);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, R"(JSON-Syntaxfehler: unerwartetes Zeichen "x" an Byte 9)");
  auto trailing = json::parse("1e400 1", json::OutOfRange::keep);
  ASSERT_FALSE(trailing);
  EXPECT_EQ(trailing.error().message, R"(JSON: unerwartetes Zeichen "1" nach dem Wert an Byte 7)");
}

TEST(JsonParse, DeepNestingIsRefusedWithoutCrashing) {
  auto deep = [](std::size_t n) { return std::string(n, '[') + std::string(n, ']'); };
  EXPECT_TRUE(json::parseFirst(deep(json::maxDepth)));
  for (std::size_t n : {json::maxDepth + 1, std::size_t{100000}}) {
    auto v = json::parseFirst(deep(n));
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().message, "JSON: mehr als 10000 Ebenen verschachtelt");
  }
  auto open = json::parseFirst(std::string(100000, '['));
  ASSERT_FALSE(open);
  std::string objects;
  for (int i = 0; i < 100000; ++i) objects += "{\"a\":";
  EXPECT_FALSE(json::parseFirst(objects));
}

TEST(JsonParse, InvalidUtf8AndLoneSurrogatesBecomeReplacement) {
  struct C {
    std::string_view in, want;
  };
  const C cases[] = {
      {"\"a\xff"
       "b\"",
       "a\ufffd"
       "b"},
      {"\"\xe3\x80\"", "\ufffd\ufffd"},
      {R"("\ud800x")", "\ufffdx"},
      {R"("\udc00")", "\ufffd"},
      {R"("\ud83d\ude00")", "\U0001F600"},
      {R"("\ud800\ud800\udc00")", "\ufffd\U00010000"},
      {R"("\ud800\u0041")",
       "\ufffd"
       "A"},
      {"\"\\\"\xff\"", "\"\ufffd"},  // an escaped quote does not end the string
      {R"("\\ud800")", "\\ud800"},   // an escaped backslash, not an escape
  };
  for (const auto& c : cases) {
    auto v = json::parseFirst(c.in);
    ASSERT_TRUE(v) << c.in << ": " << v.error().message;
    EXPECT_EQ(v->get<std::string>(), c.want) << c.in;
  }
  // Member names are repaired as well.
  auto v = json::parseFirst("{\"k\xff\":\"v\"}");
  ASSERT_TRUE(v);
  EXPECT_TRUE(v->contains("k\ufffd"));
}

TEST(JsonParse, DuplicateMembersKeepTheLastAtItsPlace) {
  auto v = json::parseFirst(R"({"a":1,"b":2,"a":3})");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->dump(), R"({"b":2,"a":3})");
}

// A small record read with readObject.
struct Rec {
  std::string id, abc, ABC;
  std::map<std::string, std::string> m;
};

lib::Status readRec(const Value& v, Rec& r) {
  return json::readObject(v, {
                                 {"id", [&](const Value& x) { return json::read(x, r.id, "id"); }},
                                 {"abc", [&](const Value& x) { return json::read(x, r.abc, "abc"); }},
                                 {"ABC", [&](const Value& x) { return json::read(x, r.ABC, "ABC"); }},
                                 {"m", [&](const Value& x) { return json::read(x, r.m, "m"); }},
                             });
}

Rec readText(std::string_view text) {
  Rec r;
  r.id = "old";
  auto v = json::parseFirst(text);
  EXPECT_TRUE(v) << text;
  if (v) {
    auto st = readRec(*v, r);
    EXPECT_TRUE(st) << text << ": " << st.error().message;
  }
  return r;
}

TEST(JsonRead, MemberMatching) {
  EXPECT_EQ(readText(R"({"ID":"a"})").id, "a");
  EXPECT_EQ(readText(R"({"iD":"a","unknown":[1,{"x":2}]})").id, "a");
  // Members are taken in document order: the later one wins, whatever its case.
  EXPECT_EQ(readText(R"({"id":"a","ID":"b"})").id, "b");
  EXPECT_EQ(readText(R"({"ID":"b","id":"a"})").id, "a");
  EXPECT_EQ(readText(R"({"id":"b","ID":"a","id":"c"})").id, "c");
  // An exact match is preferred over one that differs in case only.
  Rec r = readText(R"({"ABC":"upper"})");
  EXPECT_EQ(r.ABC, "upper");
  EXPECT_EQ(r.abc, "");
  r = readText(R"({"Abc":"mixed"})");
  EXPECT_EQ(r.abc, "mixed");
  EXPECT_EQ(r.ABC, "");
  // Non-ASCII folding: the Kelvin sign matches k.
  lib::json::Value v = {{"\u212a", "kelvin"}};
  std::string k;
  ASSERT_TRUE(json::readObject(v, {{"k", [&](const Value& x) { return json::read(x, k); }}}));
  EXPECT_EQ(k, "kelvin");
}

TEST(JsonRead, NullLeavesTargetAlone) {
  EXPECT_EQ(readText("null").id, "old");
  EXPECT_EQ(readText(R"({"id":null})").id, "old");
  std::map<std::string, std::string> m{{"z", "9"}};
  ASSERT_TRUE(json::read(Value(nullptr), m));
  EXPECT_EQ(m.size(), 1u);
}

TEST(JsonRead, Maps) {
  Rec r = readText(R"({"m":{"b":"2","a":null,"c":""}})");
  EXPECT_EQ(r.m, (std::map<std::string, std::string>{{"a", ""}, {"b", "2"}, {"c", ""}}));
  // A map is replaced, not merged.
  std::map<std::string, std::string> m{{"z", "9"}};
  ASSERT_TRUE(json::read(Value::parse(R"({"a":"1"})"), m));
  EXPECT_EQ(m, (std::map<std::string, std::string>{{"a", "1"}}));
}

TEST(JsonRead, WrongTypesAreErrors) {
  struct C {
    std::string_view in, want;
  };
  const C cases[] = {
      {R"({"id":1})", R"(JSON: Zahl statt Text bei "id")"},
      {R"({"Id":1.5})", R"(JSON: Zahl statt Text bei "id")"},
      {R"({"id":true})", R"(JSON: Wahrheitswert statt Text bei "id")"},
      {R"({"id":[]})", R"(JSON: Liste statt Text bei "id")"},
      {R"({"id":{}})", R"(JSON: Objekt statt Text bei "id")"},
      {R"({"m":[]})", R"(JSON: Liste statt Objekt bei "m")"},
      {R"({"m":{"a":"1","b":2}})", R"(JSON: Zahl statt Text bei "m.b")"},
      {R"([])", R"(JSON: Liste statt Objekt)"},
      {R"("x")", R"(JSON: Text statt Objekt)"},
  };
  for (const auto& c : cases) {
    Rec r;
    auto v = json::parseFirst(c.in);
    ASSERT_TRUE(v);
    auto st = readRec(*v, r);
    ASSERT_FALSE(st) << c.in;
    EXPECT_EQ(st.error().message, c.want) << c.in;
  }
}

TEST(JsonRead, Arrays) {
  std::vector<Rec> out;
  auto readOne = [](const Value& v, Rec& r) { return readRec(v, r); };
  ASSERT_TRUE(json::readArray<Rec>(Value::parse(R"([null,{"id":"x"}])"), out, "list", readOne));
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].id, "");
  EXPECT_EQ(out[1].id, "x");

  ASSERT_TRUE(json::readArray<Rec>(Value(nullptr), out, "list", readOne));
  EXPECT_EQ(out.size(), 2u);

  auto st = json::readArray<Rec>(Value::object(), out, "list", readOne);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, R"(JSON: Objekt statt Liste bei "list")");
  st = json::readArray<Rec>(Value::parse(R"([{"id":2}])"), out, "list", readOne);
  ASSERT_FALSE(st);
  EXPECT_EQ(out.size(), 2u);  // unchanged after an error
}

}  // namespace
