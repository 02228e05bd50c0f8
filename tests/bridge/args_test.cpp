#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <optional>
#include <string>

#include "kelto/bridge/args.h"

namespace {

using kelto::bridge::Arguments;
using kelto::runtime::Bytes;
using kelto::runtime::Payload;
using nlohmann::json;

enum class Kind { RequiredString, OptionalString, Rate, Count };

struct Row {
  const char* name;
  Kind kind;
  const char* command;
  const char* key;
  std::optional<json> payload;  // nullopt: a raw byte payload
  std::string expect;           // "ok:<value>" or the failure text
};

std::string float_text(float value) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%.9g", static_cast<double>(value));
  return buffer;
}

std::string decode(const Row& row) {
  const Payload payload = row.payload ? Payload(*row.payload) : Payload(Bytes{0x7b, 0x7d});
  const Arguments args(row.command, payload);
  switch (row.kind) {
    case Kind::RequiredString: {
      auto r = args.required_string(row.key);
      return r ? "ok:" + std::string(r.value()) : r.error();
    }
    case Kind::OptionalString: {
      auto r = args.optional_string(row.key);
      if (!r) return r.error();
      return r.value() ? "ok:" + std::string(*r.value()) : "ok:<none>";
    }
    case Kind::Rate: {
      auto r = args.rate(row.key);
      return r ? "ok:" + float_text(r.value()) : r.error();
    }
    case Kind::Count: {
      auto r = args.optional_count(row.key);
      return r ? "ok:" + std::to_string(r.value()) : r.error();
    }
  }
  return "unreachable";
}

std::string text_err(const std::string& detail) {
  return "invalid args `text` for command `tts_speak`: " + detail;
}
std::string lang_err(const std::string& detail) {
  return "invalid args `lang` for command `tts_speak`: " + detail;
}
std::string rate_err(const std::string& detail) {
  return "invalid args `rate` for command `tts_speak`: " + detail;
}
std::string total_err(const std::string& detail) {
  return "invalid args `total` for command `kelto_update_begin`: " + detail;
}

TEST(ArgumentDecoding, EachKindAgainstItsTable) {
  const Kind S = Kind::RequiredString, O = Kind::OptionalString, R = Kind::Rate, C = Kind::Count;
  const char* speak = "tts_speak";
  const char* begin = "kelto_update_begin";
  const Row rows[] = {
      // required string
      {"text present", S, speak, "text", json::parse(R"({"text":"hello"})"), "ok:hello"},
      {"text empty", S, speak, "text", json::parse(R"({"text":""})"), "ok:"},
      {"text non-ascii unchanged", S, speak, "text", json::parse(R"({"text":"سلام دنیا"})"),
       "ok:سلام دنیا"},
      {"text absent", S, speak, "text", json::parse(R"({"lang":"fa"})"),
       text_err("command tts_speak missing required key text")},
      {"key is case-sensitive", S, speak, "text", json::parse(R"({"Text":"hello"})"),
       text_err("command tts_speak missing required key text")},
      {"array payload has no members", S, speak, "text", json::parse(R"(["text"])"),
       text_err("command tts_speak missing required key text")},
      {"string payload has no members", S, speak, "text", json::parse(R"("text")"),
       text_err("command tts_speak missing required key text")},
      {"null payload has no members", S, speak, "text", json(nullptr),
       text_err("command tts_speak missing required key text")},
      {"text null", S, speak, "text", json::parse(R"({"text":null})"),
       text_err("invalid type: null, expected a string")},
      {"text integer", S, speak, "text", json::parse(R"({"text":5})"),
       text_err("invalid type: integer `5`, expected a string")},
      {"text boolean", S, speak, "text", json::parse(R"({"text":false})"),
       text_err("invalid type: boolean `false`, expected a string")},
      {"text array", S, speak, "text", json::parse(R"({"text":["a"]})"),
       text_err("invalid type: sequence, expected a string")},
      {"text object", S, speak, "text", json::parse(R"({"text":{}})"),
       text_err("invalid type: map, expected a string")},
      {"text bytes", S, speak, "text", std::nullopt,
       text_err("command tts_speak expected a value for key text but the IPC call used a bytes payload")},
      {"filename names its command", S, begin, "filename", json::object(),
       "invalid args `filename` for command `kelto_update_begin`: "
       "command kelto_update_begin missing required key filename"},
      // optional string
      {"lang absent", O, speak, "lang", json::parse(R"({"text":"x"})"), "ok:<none>"},
      {"lang null", O, speak, "lang", json::parse(R"({"lang":null})"), "ok:<none>"},
      {"lang empty", O, speak, "lang", json::parse(R"({"lang":""})"), "ok:"},
      {"lang tag", O, speak, "lang", json::parse(R"({"lang":"fa-IR"})"), "ok:fa-IR"},
      {"lang integer", O, speak, "lang", json::parse(R"({"lang":7})"),
       lang_err("invalid type: integer `7`, expected a string")},
      {"lang bytes", O, speak, "lang", std::nullopt,
       lang_err("command tts_speak expected a value for key lang but the IPC call used a bytes payload")},
      // rate
      {"rate absent", R, speak, "rate", json::object(), "ok:1"},
      {"rate null", R, speak, "rate", json::parse(R"({"rate":null})"), "ok:1"},
      {"rate integer 2", R, speak, "rate", json::parse(R"({"rate":2})"), "ok:2"},
      {"rate negative integer", R, speak, "rate", json::parse(R"({"rate":-3})"), "ok:-3"},
      {"rate fraction", R, speak, "rate", json::parse(R"({"rate":1.5})"), "ok:1.5"},
      {"rate nearest float", R, speak, "rate", json::parse(R"({"rate":0.1})"), "ok:0.100000001"},
      {"rate large integer rounds once", R, speak, "rate",
       json::parse(R"({"rate":16777217})"), "ok:16777216"},
      {"rate largest u64", R, speak, "rate", json::parse(R"({"rate":18446744073709551615})"),
       "ok:1.84467441e+19"},
      {"rate numeric string", R, speak, "rate", json::parse(R"({"rate":"2"})"),
       rate_err("invalid type: string \"2\", expected f32")},
      {"rate string escaped", R, speak, "rate", json::parse(R"({"rate":"a\"b"})"),
       rate_err("invalid type: string \"a\\\"b\", expected f32")},
      {"rate boolean", R, speak, "rate", json::parse(R"({"rate":true})"),
       rate_err("invalid type: boolean `true`, expected f32")},
      {"rate object", R, speak, "rate", json::parse(R"({"rate":{"v":1}})"),
       rate_err("invalid type: map, expected f32")},
      {"rate bytes", R, speak, "rate", std::nullopt,
       rate_err("command tts_speak expected a value for key rate but the IPC call used a bytes payload")},
      // optional count
      {"total absent", C, begin, "total", json::parse(R"({"filename":"a.deb"})"), "ok:0"},
      {"total null", C, begin, "total", json::parse(R"({"total":null})"), "ok:0"},
      {"total zero", C, begin, "total", json::parse(R"({"total":0})"), "ok:0"},
      {"total parsed", C, begin, "total", json::parse(R"({"total":1048576})"), "ok:1048576"},
      {"total largest u64", C, begin, "total", json::parse(R"({"total":18446744073709551615})"),
       "ok:18446744073709551615"},
      {"total built as signed", C, begin, "total", json{{"total", 5}}, "ok:5"},
      {"total -1", C, begin, "total", json::parse(R"({"total":-1})"),
       total_err("invalid value: integer `-1`, expected u64")},
      {"total 1.5", C, begin, "total", json::parse(R"({"total":1.5})"),
       total_err("invalid type: floating point `1.5`, expected u64")},
      {"total 2.0 is a fraction", C, begin, "total", json::parse(R"({"total":2.0})"),
       total_err("invalid type: floating point `2.0`, expected u64")},
      {"total beyond u64", C, begin, "total", json::parse(R"({"total":18446744073709551616})"),
       total_err("invalid type: floating point `1.8446744073709552e+19`, expected u64")},
      {"total string", C, begin, "total", json::parse(R"({"total":"3"})"),
       total_err("invalid type: string \"3\", expected u64")},
      {"total bytes", C, begin, "total", std::nullopt,
       total_err("command kelto_update_begin expected a value for key total but the IPC call "
                 "used a bytes payload")},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(decode(row), row.expect) << "row: " << row.name;
  }
}

}  // namespace
