// The kept text's file: what is written reads back whole, a torn file never
// reads as a shorter one, and the limit cuts at a character's edge.

#include <gtest/gtest.h>

#include "kelto/runtime/kept_text.h"

namespace kelto::runtime {
namespace {

// The first text holds a line break, brackets, an equals sign, a backslash, a tab and a last line
// break, and the second Persian letters with a joiner, so reading back equal means that neither
// syntax characters nor bytes beyond ASCII were changed on the way.
const KeptCopy kCopy{kKeptTextFormat, 1767225600, "https://example.test/app?x=1#y",
                     {{"story", "first line\nsecond = [line]\\ \t end\n"}, {"note", "نوشته‌ی فارسی"}}};

TEST(KeptTextFile, ReadsBackWhatWasWritten) { EXPECT_EQ(read_kept_text_file(kept_text_file(kCopy)), kCopy); }

TEST(KeptTextFile, ATornFileReadsAsNothingOrAsTheWholeCopy) {
  const std::string whole = kept_text_file(kCopy);
  // The whole file is left out, as the test above reads it. A cut near the end may lose nothing
  // that matters, so a prefix may read as the full copy, but never as part of it.
  for (std::size_t size = 0; size < whole.size(); ++size) {
    SCOPED_TRACE(size);
    const auto read = read_kept_text_file(std::string_view(whole).substr(0, size));
    if (read) {
      EXPECT_EQ(*read, kCopy);
    }
  }
  // The last of these has a well-formed group with numbers in it, and still reads as nothing.
  for (const char* garbage : {"", "\x01\x02garbage", "[kept]\nformat=one\n", "[kept]\nformat=1\nwritten=5\n"}) {
    SCOPED_TRACE(garbage);
    EXPECT_EQ(read_kept_text_file(garbage), std::nullopt);
  }
}

TEST(KeptTextFile, TheLimitCutsAtACharactersEdgeAndLeavesOutWhatIsBeyond) {
  struct Row {
    const char* name;
    std::vector<KeptField> fields;
    std::size_t limit;
    std::vector<KeptField> kept;
  };
  // The limit counts bytes over the fields together, in order. With 5, "abc" takes 3 and leaves 2,
  // so "defg" is cut to "de". In the last row the empty field is dropped, "abc" uses up all 3, and
  // "x" goes altogether.
  const std::vector<Row> rows = {
      {"within", {{"a", "abc"}, {"b", "de"}}, 5, {{"a", "abc"}, {"b", "de"}}},
      {"cut in the second", {{"a", "abc"}, {"b", "defg"}}, 5, {{"a", "abc"}, {"b", "de"}}},
      // "ش" is two bytes: the cut falls before it, not inside.
      {"Persian", {{"a", "بش"}}, 3, {{"a", "ب"}}},
      {"beyond and empty", {{"a", ""}, {"b", "abc"}, {"c", "x"}}, 3, {{"b", "abc"}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(within_limit(row.fields, row.limit), row.kept);
  }
}

TEST(KeptTextFile, OldCopiesAndOtherFormatsAreOfferedOnce) {
  const std::int64_t now = kCopy.written_at;
  const std::int64_t week = kKeptTextLife.count();
  struct Row {
    const char* name;
    int format;
    std::int64_t written_at;
    bool once;
  };
  const Row rows[] = {
      {"fresh", kKeptTextFormat, now - 60, false},
      {"six days old", kKeptTextFormat, now - week + 3600, false},
      {"over a week old", kKeptTextFormat, now - week - 1, true},
      {"another format", kKeptTextFormat + 1, now, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    KeptCopy copy = kCopy;
    copy.format = row.format;
    copy.written_at = row.written_at;
    EXPECT_EQ(offered_only_once(copy, now), row.once);
  }
  // A blank line separates fields and copies alike, and each text keeps its own line breaks.
  EXPECT_EQ(offered_text({kCopy, KeptCopy{kKeptTextFormat, now, "", {{"c", "third"}}}}),
            kCopy.fields[0].text + "\n\n" + kCopy.fields[1].text + "\n\nthird");
}

}  // namespace
}  // namespace kelto::runtime
