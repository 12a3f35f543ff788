/*
 * Checks the copy on a fake host for its bytes, its result and the moment each glyph is shown.
 * Each case builds a CopyRun, sets its faults or space limit on the host, and copies a string from
 * /s/in to /d/out. The host records the glyphs as they are written, and the tests compare them
 * with positions counted down byte by byte, without the wheel's own arithmetic.
 */
#include "outbound/copy.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "platform/fake_host.h"

namespace vantrope {
namespace {

// Records, for every glyph, how many bytes the destination held when it was
// shown.
class GlyphWatchingHost : public FakeHost {
 public:
  // A glyph is two bytes, a backspace and a character, so a write carrying several is cut into
  // pairs, which all get the same byte count. /d/out must exist by then, since its contents are
  // dereferenced.
  void console_write(std::string_view bytes) override {
    for (std::size_t at = 0; at < bytes.size(); at += 2) {
      glyphs.emplace_back(contents("/d/out")->size(), std::string(bytes.substr(at, 2)));
    }
  }
  std::vector<std::pair<std::size_t, std::string>> glyphs;
};

// The host is declared before the platform, which is built on it. The glyph list is not cleared
// between copies, so each case takes a fresh CopyRun.
struct CopyRun {
  GlyphWatchingHost host;
  Platform platform{host};

  bool copy(const std::string& data) {
    host.add_file("/s/in", data);
    std::unique_ptr<HostFile> source;
    std::unique_ptr<HostFile> destination;
    EXPECT_EQ(host.open_file("/s/in", OpenMode::read, 0, &source), FileResult::ok);
    host.add_directory("/d");
    EXPECT_EQ(host.open_file("/d/out", OpenMode::create_new, 0644, &destination), FileResult::ok);
    return copy_with_progress(*source, *destination, platform.console());
  }
};

TEST(CopyWithProgress, ShowsAGlyphWheneverAStepOfBytesRemains) {
  for (std::uint64_t size : std::vector<std::uint64_t>{0, PROGRESS_STEP - 1, PROGRESS_STEP, 2 * PROGRESS_STEP, 2 * PROGRESS_STEP + 100,
                             4 * PROGRESS_STEP, 5 * PROGRESS_STEP, 13 * PROGRESS_STEP + 7}) {
    CopyRun run;
    run.host.add_directory("/d");
    ASSERT_TRUE(run.copy(std::string(size, 'x')));
    // The glyphs as the byte-by-byte description places them: after the byte
    // whose remaining count (itself included) is a multiple of the step.
    std::vector<std::pair<std::size_t, std::string>> expected;
    int phase = 0;
    // For 21060 bytes, 20960 remain at byte 101 and 10480 at byte 10581, so two glyphs are
    // expected; a size below one step expects none.
    for (std::uint64_t remaining = size; remaining >= 1; --remaining) {
      if (remaining % PROGRESS_STEP == 0) expected.emplace_back(size - remaining + 1, PROGRESS_GLYPHS[phase++ % 4]);
    }
    // A mismatch has to end the test here, because the loop below uses one index for both lists.
    ASSERT_EQ(run.host.glyphs.size(), expected.size()) << "size " << size;
    for (std::size_t i = 0; i < expected.size(); ++i) {
      EXPECT_EQ(run.host.glyphs[i].second, expected[i].second) << "size " << size << ", glyph " << i;
      // Not an exact match: glyphs are shown once per block, when more bytes may have arrived than
      // the glyph was waiting for.
      EXPECT_GE(run.host.glyphs[i].first, expected[i].first) << "shown before its byte arrived";
    }
    EXPECT_EQ(run.host.contents("/d/out")->size(), size);
  }
}

// Five steps are one more than there are glyphs, so the fifth shows the phase wrapping to the
// first.
TEST(CopyWithProgress, NamesTheGlyphsOfAFiveStepCopy) {
  CopyRun run;
  run.host.add_directory("/d");
  run.copy(std::string(5 * PROGRESS_STEP, 'x'));
  std::string shown;
  for (const auto& glyph : run.host.glyphs) shown += glyph.second;
  EXPECT_EQ(shown, "\b|\b/\b-\b\\\b|");
}

TEST(CopyWithProgress, ShowsTheGlyphsOfWhatAFailedCopyWrote) {
  // However the copy is cut into blocks, the glyphs shown are those of the
  // bytes that reached the destination.
  for (std::uint64_t room : std::vector<std::uint64_t>{0, 1, PROGRESS_STEP, 3 * PROGRESS_STEP + 5, 200000}) {
    CopyRun run;
    run.host.add_directory("/d");
    run.host.space_left = room;
    std::uint64_t size = 40 * PROGRESS_STEP + 77;
    EXPECT_FALSE(run.copy(std::string(size, 'x')));
    std::size_t expected = 0;
    for (std::uint64_t remaining = size; remaining >= 1; --remaining) {
      // The first glyph is due after byte 78, so room for 1 byte gives none, room for 10480 gives
      // one, and room for 31445 gives three (78, 10558 and 21038).
      if (remaining % PROGRESS_STEP == 0 && size - remaining + 1 <= room) ++expected;
    }
    EXPECT_EQ(run.host.glyphs.size(), expected) << "room for " << room;
  }
}

// The 307200 bytes include NUL, line ends and values above 127, so a copy that treated them as
// text would show.
TEST(CopyWithProgress, CopiesEveryByteValueUnchanged) {
  std::string data;
  for (int round = 0; round < 1200; ++round) {
    for (int value = 0; value < 256; ++value) data += static_cast<char>(value);
  }
  CopyRun run;
  run.host.add_directory("/d");
  ASSERT_TRUE(run.copy(data));
  EXPECT_EQ(run.host.contents("/d/out"), data);
}

TEST(CopyWithProgress, FailsWhenTheCopyIsNotWhole) {
  std::string data(3 * PROGRESS_STEP, 'x');
  {
    CopyRun disk_full;
    disk_full.host.add_directory("/d");
    disk_full.host.space_left = PROGRESS_STEP;
    EXPECT_FALSE(disk_full.copy(data));
  }
  {
    CopyRun read_error;
    read_error.host.add_directory("/d");
    read_error.host.fail(FakeHost::Op::read, "/s/in", FileResult::other_error, 1);
    EXPECT_FALSE(read_error.copy(data));
  }
  {
    CopyRun write_error;
    write_error.host.add_directory("/d");
    write_error.host.fail(FakeHost::Op::write, "/d/out", FileResult::other_error);
    EXPECT_FALSE(write_error.copy(data));
  }
  for (const char* change : {"grows", "shrinks"}) {
    CopyRun changing;
    changing.host.add_directory("/d");
    // The source changes at a write, after its size was first measured. Added bytes turn up in the
    // read past that size; a cut to 10 bytes shows as an early end or in the second measurement.
    changing.host.before = [&](FakeHost::Op op, const std::string&) {
      if (op != FakeHost::Op::write) return;
      std::string now = *changing.host.contents("/s/in");
      changing.host.add_file("/s/in", std::string(change) == "grows" ? now + "more" : now.substr(0, 10));
    };
    EXPECT_FALSE(changing.copy(data)) << "a source that " << change;
  }
}

}  // namespace
}  // namespace vantrope
