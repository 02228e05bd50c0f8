// A page call's answer: exactly one, whatever happens to the Reply.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kelto/page_texts.h"
#include "kelto/runtime/command.h"

namespace kelto::runtime {
namespace {

// Records what a Reply hands to its sink, to show that a call gets one answer whether the Reply is
// moved, answered twice or dropped.
struct Answer {
  bool succeeded;
  std::string json_text;
};

// The sink keeps a reference, and a Reply may still answer from its destructor, so `answers` must
// outlive every Reply made with it.
Reply::Sink recording(std::vector<Answer>& answers) {
  return [&answers](bool succeeded, std::string text) { answers.push_back({succeeded, std::move(text)}); };
}

TEST(Reply, AMovedReplyAnswersOnceAndItsSourceNever) {
  std::vector<Answer> answers;
  {
    // Held in an optional so that the source can be destroyed while `moved` still owes the answer.
    std::optional<Reply> source;
    source.emplace(recording(answers));
    Reply moved(std::move(*source));
    EXPECT_TRUE(source->answered()) << "a moved-from reply still holds the call";
    EXPECT_FALSE(moved.answered());
    source.reset();  // destroying the source must not reject the call
    EXPECT_TRUE(answers.empty());
    moved.resolve(nlohmann::json{{"ok", true}});
    moved.reject_text("too late");
  }
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_TRUE(answers[0].succeeded);
  EXPECT_EQ(answers[0].json_text, R"({"ok":true})");
}

TEST(Reply, OneDestroyedUnansweredRejectsTheCall) {
  std::vector<Answer> answers;
  { Reply reply(recording(answers)); }
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_FALSE(answers[0].succeeded);
  // The text is JSON, so the message is expected in quotes and escaped.
  EXPECT_EQ(answers[0].json_text, nlohmann::json(page_texts::kNoAnswer).dump());
}

}  // namespace
}  // namespace kelto::runtime
