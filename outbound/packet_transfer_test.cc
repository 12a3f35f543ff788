/*
 * Runs transfer_packet and the completion of its delivery against a FakeHost, then compares the
 * names in the destination, the dots and glyphs on the console and what is left in the outbound.
 * Drive E: is /fido, with packets in its Out directory and the destination in /fido/in. Whether
 * /fido/in is a plain directory or a mount decides between a rename and a copy, so tests of
 * copying add the mount before the packet is sent. Faults and hooks on the host stand in for full
 * disks, refused calls and other programs that take a name first.
 */
#include "outbound/packet_transfer.h"

#include <gtest/gtest.h>

#include "outbound/copy.h"
#include "outbound/delivery.h"
#include "platform/fake_host.h"

namespace vantrope {
namespace {

// Hands one packet to a delivery of its own and completes it.
TransferStatus move_packet(Platform& platform, const std::string& source, const std::string& destination) {
  NodeDelivery delivery(platform, destination);
  // Taken before complete() runs: a packet that was handed over and then fails while completing
  // still gives `completed`.
  TransferStatus status = transfer_packet(platform, source, "pkt", delivery);
  delivery.complete();
  return status;
}

TEST(StepNameCharacter, RunsThroughDigitsAndLetters) {
  struct Case {
    char before;
    char after;
  } cases[] = {{'0', '1'}, {'8', '9'}, {'9', 'A'}, {'A', 'B'}, {'Y', 'Z'},
               {'Z', '0'}, {'a', 'b'}, {'f', 'g'}, {'x', 'y'}, {'y', '0'}};
  for (const Case& c : cases) EXPECT_EQ(step_name_character(c.before), c.after) << c.before;
  // From any digit or capital the cycle returns after 36 steps.
  char c = '7';
  // Ten digits and 26 capitals make the 36. A small letter does not come back: after 'y' it goes
  // to '0' and stays among digits and capitals.
  for (int step = 0; step < 36; ++step) c = step_name_character(c);
  EXPECT_EQ(c, '7');
}

// Gives each test a fresh FakeSystem in which the outbound and the destination share one file
// system, so packets are renamed unless the test adds a mount at /fido/in.
class PacketTransfer : public ::testing::Test {
 protected:
  void SetUp() override {
    host().set_environment("VANTROPE_DRIVE_E", "/fido");
    host().add_directory("/fido/in");  // the outbound's file system
  }
  FakeHost& host() { return system.host; }
  // The default destination is spelled "e:\\in", and error reports repeat it in just that
  // spelling.
  TransferStatus transfer(const std::string& name, const std::string& destination = "e:\\in") {
    return move_packet(system.platform, "E:\\Out\\" + name, destination);
  }
  // The destination directory's names, temporary files included.
  std::vector<std::string> delivered() {
    std::vector<std::string> names;
    for (const std::string& path : host().tree()) {
      // "/fido/in/" has 9 characters. The tree lists a directory with a slash at its end, so the
      // size check leaves out the directory itself.
      if (path.rfind("/fido/in/", 0) == 0 && path.size() > 9) names.push_back(path.substr(9));
    }
    return names;
  }
  FakeSystem system;
};

TEST_F(PacketTransfer, ChoosesTheFirstFreeName) {
  struct Case {
    std::string source;
    // Names already in the destination; one that ends in "/" is created as a directory.
    std::vector<std::string> taken;
    std::string destination;
    // One dot for each name that was found taken.
    std::string dots;
  } cases[] = {
      {"00fa001b.hut", {}, "00fa001b.pkt", ""},
      {"00fa001b.hut", {"00fa001b.pkt"}, "00fa001c.pkt", "."},
      {"00fa001b.hut", {"00fa001b.pkt", "00fa001c.pkt"}, "00fa001d.pkt", ".."},
      {"00fa0019.out", {"00fa0019.pkt"}, "00fa001A.pkt", "."},
      {"00fa001f.dut", {"00fa001f.pkt"}, "00fa001g.pkt", "."},
      {"0000000c.hut", {"0000000c.pkt"}, "0000000d.pkt", "."},
      {"00fa001b.hut", {"00FA001B.PKT"}, "00fa001c.pkt", "."},  // letter case does not free a name
      {"00fa001b.hut", {"00fa001b.pkt/"}, "00fa001c.pkt", "."},  // nor does a directory
  };
  // Copied to another file system, or renamed within one: the same names and dots.
  for (bool across : {true, false}) {
  for (const Case& c : cases) {
    // A system for each case, not the fixture's, so that names taken in one case cannot make the
    // next one step.
    FakeSystem fresh;
    fresh.host.set_environment("VANTROPE_DRIVE_E", "/fido");
    if (across) {
      // As a mount, the destination is another file system, and the packet has to be copied.
      fresh.host.add_mount("/fido/in");
    } else {
      fresh.host.add_directory("/fido/in");
    }
    fresh.host.add_file("/fido/out/" + c.source, "packet " + c.source, 0640);
    for (const std::string& taken : c.taken) {
      if (taken.back() == '/') {
        fresh.host.add_directory("/fido/in/" + taken);
      } else {
        fresh.host.add_file("/fido/in/" + taken, "older");
      }
    }
    EXPECT_EQ(move_packet(fresh.platform, "E:\\OUT\\" + c.source, "E:\\IN"), TransferStatus::completed);
    EXPECT_EQ(fresh.console(), c.dots) << c.source;
    // The text tells the packet from the files holding "older", so a wrong file under the right
    // name is noticed.
    EXPECT_EQ(fresh.host.contents("/fido/in/" + c.destination), "packet " + c.source) << c.source;
    EXPECT_EQ(fresh.host.mode("/fido/in/" + c.destination), 0640u) << "the packet keeps its permissions";
    EXPECT_FALSE(fresh.host.contents("/fido/out/" + c.source));
    EXPECT_EQ(fresh.host.open_files(), 0);
  }
  }
}

TEST_F(PacketTransfer, RenamesWithinOneFileSystemWithoutReadingAByte) {
  // A drive's directory may hold a backslash in a host name: it is a name there, no separator.
  for (std::string drive : {"/fido", "/fi\\do"}) {
    FakeSystem fresh;
    fresh.host.set_environment("VANTROPE_DRIVE_E", drive);
    fresh.host.add_file(drive + "/Out/00fa001b.hut", std::string(3 * PROGRESS_STEP, 'p'));
    fresh.host.add_file(drive + "/in/00fa001b.pkt", "older");
    // Any read in the outbound fails, so the packet can arrive only by being renamed.
    fresh.host.fail(FakeHost::Op::read, drive + "/Out/", FileResult::other_error);
    EXPECT_EQ(move_packet(fresh.platform, "E:\\Out\\00fa001b.hut", "e:\\in"), TransferStatus::completed) << drive;
    // The dot is for the taken 00fa001b.pkt. The three glyphs stand for 3 * PROGRESS_STEP bytes,
    // shown as for a copy although none were read.
    EXPECT_EQ(fresh.console(), ".\b|\b/\b-") << drive;
    EXPECT_EQ(fresh.host.contents(drive + "/in/00fa001c.pkt"), std::string(3 * PROGRESS_STEP, 'p')) << drive;
    EXPECT_EQ(fresh.host.contents(drive + "/in/00fa001b.pkt"), "older") << drive;
    EXPECT_FALSE(fresh.host.contents(drive + "/Out/00fa001b.hut")) << drive;
  }
}

TEST_F(PacketTransfer, SaysNothingWithoutASource) {
  std::vector<std::string> touched;
  host().before = [&](FakeHost::Op, const std::string& path) { touched.push_back(path); };
  EXPECT_EQ(transfer("00fa001b.hut"), TransferStatus::kept);
  EXPECT_EQ(system.console(), "");
  // The source is looked up first; without it, no operation may reach the destination directory.
  for (const std::string& path : touched) EXPECT_EQ(path.find("/fido/in"), std::string::npos) << path;
}

TEST_F(PacketTransfer, CopiesAnEmptyPacketAndShowsGlyphsForALargeOne) {
  host().add_file("/fido/Out/00fa001b.hut", "");
  // Both packets want 00fa001b.pkt, since only their extensions differ. The empty one gets it, and
  // the second steps to 00fa001c.pkt.
  host().add_file("/fido/Out/00fa001b.out", std::string(2 * PROGRESS_STEP, 'p'));
  EXPECT_EQ(transfer("00fa001b.hut"), TransferStatus::completed);
  EXPECT_EQ(transfer("00fa001b.out"), TransferStatus::completed);
  // The empty packet prints nothing; the dot and both glyphs belong to the second one.
  EXPECT_EQ(system.console(), ".\b|\b/");
  EXPECT_EQ(host().contents("/fido/in/00fa001b.pkt"), "");
  EXPECT_EQ(host().contents("/fido/in/00fa001c.pkt")->size(), 2 * PROGRESS_STEP);
}

TEST_F(PacketTransfer, GivesUpWhenEveryNameIsTaken) {
  host().add_file("/fido/Out/00fa001b.hut", "packet");
  char last = 'b';
  for (int i = 0; i < FREE_NAME_TRIES; ++i) {
    // Takes the names in the order in which the search visits them: 'b' to 'y' (24), '0' to '9'
    // (10), then 'A' and 'B', 36 in all.
    host().add_file(std::string("/fido/in/00fa001") + last + ".pkt", "older");
    last = step_name_character(last);
  }
  EXPECT_EQ(transfer("00fa001b.hut"), TransferStatus::kept);
  // The last try prints its dot too, and the report names the first candidate, not the one at
  // which the search stopped.
  EXPECT_EQ(system.console(), std::string(FREE_NAME_TRIES, '.') +
                                  "\n    !Error:  No free packet name.\n             tried: e:\\in\\00fa001b.pkt\a");
  EXPECT_EQ(delivered().size(), static_cast<std::size_t>(FREE_NAME_TRIES)) << "nothing was created";
  EXPECT_EQ(host().open_files(), 0);
}

TEST_F(PacketTransfer, LeavesNothingBehindWhenTheDestinationFails) {
  const std::string creat = "\n    !Error:  Can't creat destinationfile.\n             tried: ";
  const std::string write = "\n    !Error:  Can't write destinationfile.\n             tried: ";
  const std::string reason = "\n             reason: ";
  struct Case {
    const char* label;
    // Applied once the packet and the mount are in place, just before the transfer.
    std::function<void(FakeHost&)> fault;
    // Handed over as written. transfer_packet adds its own backslash, so "e:\\gone\\" shows two of
    // them in the report.
    std::string destination;
    // The glyphs tell how far the copy came: none when the file could not be created, both when a
    // sync, a close or the claim fails after the two steps of data were written.
    std::string console;
  } cases[] = {
      {"missing directory", [](FakeHost&) {}, "e:\\gone",
       creat + "e:\\gone\\00fa001b.pkt\a" + reason + "No such file or directory"},
      {"trailing backslash", [](FakeHost&) {}, "e:\\gone\\",
       creat + "e:\\gone\\\\00fa001b.pkt\a" + reason + "No such file or directory"},
      {"create refused", [](FakeHost& h) { h.fail(FakeHost::Op::create, "/fido/in/", FileResult::other_error); },
       "e:\\in", creat + "e:\\in\\00fa001b.pkt\a" + reason + "Permission denied"},
      {"disk full", [](FakeHost& h) { h.space_left = 5000; }, "e:\\in",
       "\b|" + write + "e:\\in\\00fa001b.pkt\a" + reason + "No space left on device"},
      {"read error",
       [](FakeHost& h) { h.fail(FakeHost::Op::read, "/fido/Out/", FileResult::other_error, 1, -1, "Input/output error"); },
       "e:\\in", "\b|\b/" + write + "e:\\in\\00fa001b.pkt\a" + reason + "Input/output error"},
      {"sync fails",
       [](FakeHost& h) { h.fail(FakeHost::Op::sync, "/fido/in", FileResult::other_error, 0, -1, "Input/output error"); },
       "e:\\in", "\b|\b/" + write + "e:\\in\\00fa001b.pkt\a" + reason + "Input/output error"},
      {"close fails", [](FakeHost& h) { h.fail(FakeHost::Op::close, "/fido/in/", FileResult::no_space); }, "e:\\in",
       "\b|\b/" + write + "e:\\in\\00fa001b.pkt\a" + reason + "No space left on device"},
      {"claim fails", [](FakeHost& h) { h.fail(FakeHost::Op::rename, "/fido/in/", FileResult::other_error); },
       "e:\\in", "\b|\b/" + write + "e:\\in\\00fa001b.pkt\a" + reason + "Permission denied"},
  };
  for (const Case& c : cases) {
    FakeSystem fresh;
    fresh.host.set_environment("VANTROPE_DRIVE_E", "/fido");
    fresh.host.add_mount("/fido/in");
    fresh.host.add_file("/fido/Out/00fa001b.hut", std::string(2 * PROGRESS_STEP, 'p'));
    c.fault(fresh.host);
    // Whether it fails before or after it was handed over, the packet stays.
    static_cast<void>(move_packet(fresh.platform, "E:\\Out\\00fa001b.hut", c.destination));
    EXPECT_EQ(fresh.console(), c.console) << c.label;
    // The complete tree is compared, so neither a temporary file nor a final name may remain and
    // the packet must still be in the outbound. The test does not create /work/; it comes with the
    // fake host.
    EXPECT_EQ(fresh.host.tree(), (std::vector<std::string>{"/fido/", "/fido/Out/", "/fido/Out/00fa001b.hut",
                                                           "/fido/in/", "/work/"}))
        << c.label;
    EXPECT_EQ(fresh.host.open_files(), 0) << c.label;
  }
}

TEST(PacketClaim, NeverReplacesANameTakenAfterTheSearch) {
  for (bool across : {true, false}) {
    FakeSystem system;
    system.host.set_environment("VANTROPE_DRIVE_E", "/fido");
    if (across) system.host.add_mount("/fido/in");
    system.host.add_file("/fido/Out/00fa001b.hut", "ours");
    int renames = 0;
    system.host.before = [&](FakeHost::Op op, const std::string& path) {
      // Another program delivers under the chosen name just before the claim
      // (across file systems, the first try is the move that cannot be; the
      // move is a link where the volume puts no rename on disk whole).
      bool names = op == FakeHost::Op::rename || op == FakeHost::Op::link;
      // The count rises only for tries at this one name. Within one file system the first try is
      // the claim; across two, the first is the rename that cannot succeed and the second claims
      // the name for the copy.
      if (names && path == "/fido/in/00fa001b.pkt" && ++renames == (across ? 2 : 1)) {
        system.host.add_file(path, "theirs");
      }
    };
    EXPECT_EQ(move_packet(system.platform, "E:\\Out\\00fa001b.hut", "e:\\in"), TransferStatus::completed);
    // A name lost at the claim costs one dot, just like a name found taken in the search: `take`
    // returns `exists`, and claim() steps to 00fa001c.pkt.
    EXPECT_EQ(system.console(), ".");
    EXPECT_EQ(system.host.contents("/fido/in/00fa001b.pkt"), "theirs");
    EXPECT_EQ(system.host.contents("/fido/in/00fa001c.pkt"), "ours");
    for (const std::string& path : system.host.tree()) EXPECT_EQ(path.find(".vantrope-"), std::string::npos) << path;
  }
}

TEST_F(PacketTransfer, KeepsThePacketWhenItsNameIsNotOnDisk) {
  host().add_mount("/fido/in");
  host().add_file("/fido/Out/00fa001b.hut", "ours");
  host().fail(FakeHost::Op::sync_directory, "/fido/in", FileResult::other_error, 0, -1, "Input/output error");
  // `completed` although an error is reported: the copy had been handed over before the
  // directory's sync failed.
  EXPECT_EQ(transfer("00fa001b.hut"), TransferStatus::completed);
  EXPECT_EQ(system.console(), "\n    !Error:  Can't write destinationfile.\n             tried: e:\\in\\00fa001b.pkt\a"
                              "\n             reason: Input/output error");
  // A name that is not known to be on disk may be gone after a power cut, so the source has to
  // stay or the packet could be lost.
  EXPECT_EQ(host().contents("/fido/Out/00fa001b.hut"), "ours");
}

TEST(LeftoverTemporaries, AreRemovedOnlyWhenTheirRunHasEnded) {
  FakeSystem system;
  // Process 31 is running and 30 is not, so of the two runs only that of 30 has ended.
  system.host.other_processes = {31};
  system.host.add_file("/in/" + temporary_name(30, 7), "killed run");
  system.host.add_file("/in/" + temporary_name(31, 7), "running");
  // The own process is not in `other_processes`, yet its temporary file must be spared as well.
  system.host.add_file("/in/" + temporary_name(system.host.pid, 7), "ours");
  // Begins like a temporary name but goes on with ".pkt": a match on the beginning alone would
  // delete it.
  system.host.add_file("/in/.vantrope-30-7.tmp.pkt", "not ours");
  system.host.add_file("/in/00fa001b.pkt", "packet");
  remove_dead_temporaries(system.platform, "/in");
  // Only the file of process 30 is gone. The expected name is spelled with 4242, the fake host's
  // own process number.
  EXPECT_EQ(system.host.tree(),
            (std::vector<std::string>{"/in/", "/in/.vantrope-30-7.tmp.pkt", "/in/" + temporary_name(31, 7),
                                      "/in/" + temporary_name(4242, 7), "/in/00fa001b.pkt", "/work/"}));
}

}  // namespace
}  // namespace vantrope
