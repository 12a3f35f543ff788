#include "platform/console.h"

#include <gtest/gtest.h>

#include "platform/fake_host.h"

namespace vantrope {
namespace {

TEST(Console, BuffersByLineOnATerminal) {
  FakeHost host;
  host.terminal = true;
  Console console(host);
  console.write("\n    2:250/1.0 is free...  ");
  EXPECT_EQ(host.console, "\n");
  console.write("\b|");
  console.flush();
  EXPECT_EQ(host.console, "\n    2:250/1.0 is free...  \b|");
}

TEST(Console, BuffersInBlocksWhenRedirected) {
  FakeHost host;
  {
    Console console(host);
    console.write("line\n");
    EXPECT_EQ(host.console, "");
    console.write_cp437("\xC9\n");
  }
  EXPECT_EQ(host.console, "line\n\xC9\n") << "redirected box bytes stay code page 437; the end flushes";
}

TEST(Console, KeepsOtherHighBytesAsTheyAre) {
  // A path in a message may hold UTF-8 bytes; they are never translated.
  FakeHost host;
  host.terminal = true;
  host.utf8 = true;
  Console console(host);
  console.write("tried: /in/\xC3\x84rger\n");
  EXPECT_EQ(host.console, "tried: /in/\xC3\x84rger\n");
}

}  // namespace
}  // namespace vantrope
