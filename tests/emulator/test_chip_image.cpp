// The emulated chip's image file: both sizes, the failure kinds, atomic
// saves and auto-save.
#include <gtest/gtest.h>
#include <algorithm>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <thread>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "chip_helpers.h"
#include "emulator/emulated_chip.h"

namespace qt70 {
namespace {

namespace fs = std::filesystem;
using namespace qt70::test;
using Bytes = std::vector<uint8_t>;

// Each test gets its own fresh folder from mkdtemp. Path builds names inside it, Read and Write
// move whole files as raw bytes, and Blank builds the expected blank layout. Entries lists the
// folder, so a test can prove that no temporary file was left beside the image.
class ImageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the six X characters in place, so the pattern must be a writable array;
    // dir takes the name it produced.
    char pattern[] = "/tmp/qt70-image-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir = pattern;
  }
  void TearDown() override {
    std::error_code ec;
    // Owner permissions are added back before removal so that a test which took rights away cannot
    // block cleanup. The error_code overloads report failure in ec instead of throwing from
    // TearDown.
    fs::permissions(dir, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(dir, ec);
  }
  std::string Path(const std::string& name) const { return dir + "/" + name; }
  // Reads the file to its end. A missing or unreadable file gives an empty vector, because the
  // failed stream makes the iterator equal end at once.
  static Bytes Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
  }
  // Creates or truncates the file; failures are not reported, and the assertions that follow catch
  // them.
  static void Write(const std::string& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  // Bit 8 of the address picks the region, so each 512-byte bank is 0x000-0x0FF blank at 0x00 and
  // 0x100-0x1FF blank at 0xFF. For example, a=0x150 gives 0xFF, and a=0x210 gives 0x00 because it
  // is the low region of bank 2.
  static Bytes Blank(size_t size) {
    Bytes b(size);
    for (size_t a = 0; a < size; ++a) b[a] = (a & 0x100) ? 0xFF : 0x00;
    return b;
  }
  // Sorted, so comparisons with expected name lists do not depend on the order the directory
  // returns.
  std::vector<std::string> Entries() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

  std::string dir;
  // Filled by the chip's image calls. Tests that search it for a name clear it first, so text from
  // an earlier call cannot match.
  std::string error;
};

TEST_F(ImageTest, WritesBlankImagesOfBothSizes) {
  // Only 512 (one bank) and 1024 (both banks) are accepted. A refused size must not leave even an
  // empty file behind.
  for (size_t size : {512u, 1024u}) {
    const std::string path = Path("blank" + std::to_string(size));
    ASSERT_EQ(EmulatedChip::WriteBlankImage(path, size, &error), ImageStatus::Ok) << error;
    EXPECT_EQ(Read(path), Blank(size));
  }
  EXPECT_EQ(EmulatedChip::WriteBlankImage(Path("odd"), 513, &error), ImageStatus::WrongSize);
  EXPECT_FALSE(fs::exists(Path("odd")));
}

TEST_F(ImageTest, BlankImageWithoutReplaceKeepsAnExistingFile) {
  const std::string path = Path("chip.bin");
  Bytes burnt = Blank(1024);
  burnt[0x10] = 0x5A;
  Write(path, burnt);
  // The fourth argument set to false forbids replacing. The refusal is WriteFailed with "exists"
  // in the message, the burnt byte survives, and no temporary file is left in the folder.
  EXPECT_EQ(EmulatedChip::WriteBlankImage(path, 1024, &error, false), ImageStatus::WriteFailed);
  EXPECT_NE(error.find("exists"), std::string::npos) << error;
  EXPECT_EQ(Read(path), burnt);
  EXPECT_EQ(Entries(), std::vector<std::string>{"chip.bin"});
  EXPECT_EQ(EmulatedChip::WriteBlankImage(Path("new.bin"), 512, &error, false), ImageStatus::Ok);
  EXPECT_EQ(Read(Path("new.bin")), Blank(512));
}

// A one-bank file fills both banks on load: 0x003 shows at 0x003 and 0x203, and 0x150 at 0x350. A
// later save writes 512 bytes again, not 1024.
TEST_F(ImageTest, SmallImageMirrorsBankOneAndIsSavedAtItsSize) {
  const std::string path = Path("chip.bin");
  Bytes image = Blank(512);
  image[0x003] = 0x40;
  image[0x150] = 0x0F;
  Write(path, image);
  EmulatedChip chip;
  ASSERT_EQ(chip.LoadImage(path, &error), ImageStatus::Ok) << error;
  EXPECT_EQ(chip.Otp(0x003), 0x40);
  EXPECT_EQ(chip.Otp(0x203), 0x40);
  EXPECT_EQ(chip.Otp(0x350), 0x0F);

  EmulatedTransport port(chip);
  ASSERT_TRUE(WriteOtp(port, 0x010, 0x81));
  ASSERT_EQ(chip.SaveImage(&error), ImageStatus::Ok) << error;
  image[0x010] = 0x81;
  EXPECT_EQ(Read(path), image);
}

// A 512-byte image has one byte per address: when the banks drift apart it
// keeps what an OTP read returns, so that a bit the run proved in one bank
// is still there when the file is loaded again.
TEST_F(ImageTest, SmallImageKeepsWhatAReadReturnsWhenTheBanksDiverge) {
  // A fault, an address and the data written, then the expected bank 1 and bank 2 bytes and the
  // byte the file keeps. For example, stuck=0x150.1 with data 0x00 leaves bank 1 at 0x02 and bank
  // 2 at 0x00, and the high region's AND gives the saved 0x00.
  struct Case {
    std::string fault;
    uint16_t address;
    uint8_t data, bank1, bank2, saved;
  } cases[] = {
      {"stuck2=0x010.0", 0x010, 0xFF, 0xFF, 0xFE, 0xFF},
      {"stuck=0x010.0", 0x010, 0xFF, 0xFE, 0xFF, 0xFF},
      {"stuck=0x003.6", 0x003, 0x40, 0x00, 0x40, 0x40},
      {"stuck=0x150.1", 0x150, 0x00, 0x02, 0x00, 0x00},
      {"stuck2=0x150.1", 0x150, 0x00, 0x00, 0x02, 0x00},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    const std::string path = Path("chip.bin");
    Write(path, Blank(512));
    {
      EmulatedChip chip;
      ASSERT_TRUE(chip.AddFault(c.fault, &error));
      ASSERT_EQ(chip.LoadImage(path, &error), ImageStatus::Ok);
      EmulatedTransport port(chip);
      ASSERT_TRUE(WriteOtp(port, c.address, c.data));
      ASSERT_EQ(chip.Otp(c.address), c.bank1);
      // address | 0x200 is the same byte in bank 2.
      ASSERT_EQ(chip.Otp(c.address | 0x200), c.bank2);
      EXPECT_EQ(ReadOtp(port, c.address), c.saved);
      ASSERT_EQ(chip.SaveImage(&error), ImageStatus::Ok);
    }
    // Only the written address may differ from blank in the saved file.
    Bytes expected = Blank(512);
    expected[c.address] = c.saved;
    EXPECT_EQ(Read(path), expected);

    EmulatedChip again;
    ASSERT_EQ(again.LoadImage(path, &error), ImageStatus::Ok);
    EmulatedTransport portAgain(again);
    EXPECT_EQ(ReadOtp(portAgain, c.address), c.saved);
  }
}

// A two-bank file keeps the banks apart: different bytes at 0x012 and 0x212 load as they are. A
// save changes only the programmed 0x3F0.
TEST_F(ImageTest, LargeImageHoldsBothBanks) {
  const std::string path = Path("chip.bin");
  Bytes image = Blank(1024);
  image[0x012] = 0x11;
  image[0x212] = 0x22;
  Write(path, image);
  EmulatedChip chip;
  ASSERT_EQ(chip.LoadImage(path, &error), ImageStatus::Ok);
  EXPECT_EQ(chip.Otp(0x012), 0x11);
  EXPECT_EQ(chip.Otp(0x212), 0x22);

  EmulatedTransport port(chip);
  // In the high region the mask 0xFE selects bit 0 by its zero, so the blank 0xFF becomes 0xFE in
  // bank 2 alone.
  ASSERT_TRUE(ControllerProgram(port, 0x3F0, 0xFE));  // bank 2, high region, bit 0
  ASSERT_EQ(chip.SaveImage(&error), ImageStatus::Ok);
  image[0x3F0] = 0xFE;
  EXPECT_EQ(Read(path), image);
}

TEST_F(ImageTest, LoadTellsTheFailureKindsApartAndKeepsTheChip) {
  Write(Path("good.bin"), Blank(512));
  // Every size near or far from the two accepted ones is refused, including an empty file.
  for (size_t size : {0u, 1u, 511u, 513u, 1023u, 1025u, 4096u}) Write(Path("size" + std::to_string(size)), Bytes(size, 0x00));
  fs::create_directory(Path("folder"));
  ASSERT_EQ(mkfifo(Path("fifo").c_str(), 0600), 0);
  Write(Path("file"), Blank(512));

  // Missing covers any path that cannot exist, even one below a regular file (file/below).
  // Unreadable covers things that exist but are no image file, such as a folder or a FIFO.
  struct Case {
    std::string path;
    ImageStatus status;
  } cases[] = {
      {Path("missing.bin"), ImageStatus::Missing},
      {Path("file/below"), ImageStatus::Missing},
      {Path("nofolder/chip.bin"), ImageStatus::Missing},
      {Path("folder"), ImageStatus::Unreadable},
      {Path("fifo"), ImageStatus::Unreadable},
      {Path("size0"), ImageStatus::WrongSize},
      {Path("size1"), ImageStatus::WrongSize},
      {Path("size511"), ImageStatus::WrongSize},
      {Path("size513"), ImageStatus::WrongSize},
      {Path("size1023"), ImageStatus::WrongSize},
      {Path("size1025"), ImageStatus::WrongSize},
      {Path("size4096"), ImageStatus::WrongSize},
  };
  EmulatedChip chip;
  // The first 0x77 is replaced by the blank image's 0x00 on load, so it is set again afterwards.
  // Every failed load below must leave that 0x77 and the good.bin path in place.
  chip.SetOtp(0x020, 0x77);
  ASSERT_EQ(chip.LoadImage(Path("good.bin"), &error), ImageStatus::Ok);
  chip.SetOtp(0x020, 0x77);
  for (const auto& c : cases) {
    error.clear();
    EXPECT_EQ(chip.LoadImage(c.path, &error), c.status) << c.path;
    EXPECT_NE(error.find(c.path), std::string::npos) << error;
    EXPECT_EQ(chip.Otp(0x020), 0x77) << c.path;
    EXPECT_EQ(chip.ImagePath(), Path("good.bin"));
  }
}

TEST_F(ImageTest, SaveReplacesTheFileWholeAndLeavesNoTemporaryFile) {
  const std::string path = Path("chip.bin");
  Write(path, Blank(1024));
  // An unusual mode that the save must carry over to the file it renames into place.
  ASSERT_EQ(chmod(path.c_str(), 0640), 0);
  EmulatedChip chip;
  ASSERT_EQ(chip.LoadImage(path, &error), ImageStatus::Ok);
  EmulatedTransport port(chip);
  ASSERT_TRUE(WriteOtp(port, 0x004, 0x07));

  // A reader that has the old file open keeps seeing all of the old file.
  std::ifstream old(path, std::ios::binary);
  // The stream was opened before the save and is read after it. It still sees the whole blank
  // file, because the save puts a new file in place instead of overwriting the old one.
  ASSERT_EQ(chip.SaveImage(&error), ImageStatus::Ok) << error;
  Bytes before(std::istreambuf_iterator<char>(old), {});
  EXPECT_EQ(before, Blank(1024));
  Bytes after = Read(path);
  ASSERT_EQ(after.size(), 1024u);
  EXPECT_EQ(after[0x004], 0x07);
  // An OTP write reaches both banks, so both halves of the 1024-byte file carry 0x07.
  EXPECT_EQ(after[0x204], 0x07);
  EXPECT_EQ(Entries(), std::vector<std::string>{"chip.bin"});
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // The mask 07777 keeps the permission bits and drops the file-type bits of st_mode.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST_F(ImageTest, FailedSaveLeavesTheOldFileAndNoPartialOne) {
  const std::string path = Path("chip.bin");
  Write(path, Blank(512));
  EmulatedChip chip;
  ASSERT_EQ(chip.LoadImage(path, &error), ImageStatus::Ok);
  chip.SetOtp(0x010, 0xFF);
  // A folder in the image's place cannot be renamed over.
  ASSERT_EQ(rename(path.c_str(), Path("moved").c_str()), 0);
  fs::create_directory(path);
  Write(path + "/keep", {1});
  EXPECT_EQ(chip.SaveImage(&error), ImageStatus::WriteFailed);
  EXPECT_NE(error.find(path), std::string::npos) << error;
  // The folder still stands as chip.bin and the moved original is untouched, with no temporary
  // file beside them.
  EXPECT_EQ((std::vector<std::string>{"chip.bin", "moved"}), Entries());
  EXPECT_EQ(Read(Path("moved")), Blank(512));

  EmulatedChip unloaded;
  // A chip that never loaded an image has nowhere to save.
  EXPECT_EQ(unloaded.SaveImage(&error), ImageStatus::WriteFailed);
}

TEST_F(ImageTest, SaveThroughASymbolicLinkReplacesItsTargetAndKeepsTheLink) {
  Write(Path("real.bin"), Blank(512));
  // A chain of two links: link2.bin points to link.bin, which points to real.bin.
  ASSERT_EQ(symlink("real.bin", Path("link.bin").c_str()), 0);
  ASSERT_EQ(symlink("link.bin", Path("link2.bin").c_str()), 0);
  struct stat before {};
  ASSERT_EQ(stat(Path("real.bin").c_str(), &before), 0);
  EmulatedChip chip;
  ASSERT_EQ(chip.LoadImage(Path("link2.bin"), &error), ImageStatus::Ok) << error;
  // Loading resolves the whole chain, so the chip names and saves the final target.
  EXPECT_EQ(chip.ImagePath(), Path("real.bin"));
  chip.SetOtp(0x011, 0x32);
  ASSERT_EQ(chip.SaveImage(&error), ImageStatus::Ok) << error;
  EXPECT_TRUE(fs::is_symlink(Path("link.bin")));
  EXPECT_TRUE(fs::is_symlink(Path("link2.bin")));
  EXPECT_EQ(Read(Path("real.bin"))[0x011], 0x32);
  struct stat after {};
  ASSERT_EQ(stat(Path("real.bin").c_str(), &after), 0);
  EXPECT_NE(after.st_ino, before.st_ino);  // a new file renamed into place
}

// A blank image lands where a link points; a FIFO, device, socket or
// folder in the way is refused by name and left as it was.
TEST_F(ImageTest, BlankImageFollowsLinksAndRefusesSpecialFiles) {
  fs::create_directory(Path("folder"));
  ASSERT_EQ(mkfifo(Path("fifo").c_str(), 0600), 0);
  ASSERT_EQ(symlink("/dev/null", Path("null").c_str()), 0);
  ASSERT_EQ(symlink("made.bin", Path("dangling").c_str()), 0);
  // Each case gives the path, whether replacing is allowed, the expected status and the name the
  // error must contain. The /dev/null link must be named by its target.
  struct Case {
    std::string path;
    bool replace;
    ImageStatus status;
    std::string names;
  } cases[] = {
      {Path("folder"), true, ImageStatus::WriteFailed, Path("folder")},
      {Path("fifo"), true, ImageStatus::WriteFailed, Path("fifo")},
      {Path("fifo"), false, ImageStatus::WriteFailed, Path("fifo")},
      {Path("null"), true, ImageStatus::WriteFailed, "/dev/null"},
      {Path("dangling"), false, ImageStatus::Ok, ""},
  };
  for (const auto& c : cases) {
    error.clear();
    EXPECT_EQ(EmulatedChip::WriteBlankImage(c.path, 512, &error, c.replace), c.status) << c.path;
    EXPECT_NE(error.find(c.names), std::string::npos) << c.path << ": " << error;
  }
  EXPECT_TRUE(fs::is_directory(Path("folder")));
  EXPECT_TRUE(fs::is_fifo(Path("fifo")));
  EXPECT_TRUE(fs::is_character_file("/dev/null"));
  EXPECT_TRUE(fs::is_symlink(Path("dangling")));
  // A dangling link with replace off still gets its target created, and the link itself stays a
  // link.
  EXPECT_EQ(Read(Path("made.bin")), Blank(512));
}

TEST_F(ImageTest, AutoSaveWritesEveryChangeAndOnlyChanges) {
  const std::string path = Path("chip.bin");
  Write(path, Blank(1024));
  EmulatedChip chip;
  ASSERT_EQ(chip.LoadImage(path, &error), ImageStatus::Ok);
  chip.SetAutoSave(true);
  EmulatedTransport port(chip);
  // Saves rename a new file into place, so a changed inode shows that a save happened. If stat
  // fails, st_ino stays 0.
  auto inode = [&] {
    struct stat st {};
    stat(path.c_str(), &st);
    return st.st_ino;
  };

  ASSERT_TRUE(WriteOtp(port, 0x00C, 0x34));
  EXPECT_EQ(Read(path)[0x00C], 0x34);
  EXPECT_EQ(Read(path)[0x20C], 0x34);
  ASSERT_TRUE(ControllerProgram(port, 0x00D, 0x02));
  EXPECT_EQ(Read(path)[0x00D], 0x02);
  ASSERT_TRUE(ControllerProgram(port, 0x30D, 0xFE));
  EXPECT_EQ(Read(path)[0x30D], 0xFE);

  // Requests that change nothing do not touch the file.
  const auto saved = inode();
  // Rewriting the same byte, reading, and programming an already set bit all leave the memory as
  // it is. None of them may save.
  ASSERT_TRUE(WriteOtp(port, 0x00C, 0x34));
  ASSERT_TRUE(ReadOtp(port, 0x00C));
  ASSERT_TRUE(ControllerRead(port, 0x00C));
  ASSERT_TRUE(ControllerProgram(port, 0x00D, 0x02));
  EXPECT_EQ(inode(), saved);
  EXPECT_EQ(Entries(), std::vector<std::string>{"chip.bin"});
}

// Whatever stops a save, the burn that could not be kept does not happen
// and the chip then answers as a chip that is gone: nothing can verify a
// burn that lived only in memory.
TEST_F(ImageTest, FailedAutoSaveUndoesTheBurnAndLosesTheChip) {
  // breakIt gets the sub folder and damages it between two saves. kept is relative to the test
  // folder.
  struct Case {
    std::string name;
    std::function<void(const std::string& folder)> breakIt;
    std::string kept;     // where the image file is afterwards ("" when gone)
    std::string message;  // a part of the save error
  } cases[] = {
      {"folder moved", [&](const std::string& f) { fs::rename(f, f + ".moved"); },
       "sub.moved/chip.bin", "sub/chip.bin"},
      {"file removed", [&](const std::string& f) { fs::remove(f + "/chip.bin"); }, "",
       "sub/chip.bin"},
      {"folder in its place",
       [&](const std::string& f) {
         fs::rename(f + "/chip.bin", f + "/old.bin");
         fs::create_directory(f + "/chip.bin");
       },
       "sub/old.bin", "chip.bin is a folder"},
      {"FIFO in its place",
       [&](const std::string& f) {
         fs::rename(f + "/chip.bin", f + "/old.bin");
         mkfifo((f + "/chip.bin").c_str(), 0600);
       },
       "sub/old.bin", "chip.bin is a FIFO"},
      {"socket in its place",
       [&](const std::string& f) {
         fs::rename(f + "/chip.bin", f + "/old.bin");
         const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
         sockaddr_un address{};
         address.sun_family = AF_UNIX;
         const std::string path = f + "/chip.bin";
         std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
         bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
         close(fd);
       },
       "sub/old.bin", "chip.bin is a socket"},
      {"another file in its place",
       [&](const std::string& f) {
         fs::rename(f + "/chip.bin", f + "/old.bin");
         Write(f + "/chip.bin", Bytes(1024, 0x99));
       },
       "sub/old.bin", "replaced"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string folder = Path("sub");
    // Each case rebuilds sub and removes the sub.moved left by the "folder moved" case.
    fs::remove_all(folder);
    fs::remove_all(folder + ".moved");
    fs::create_directory(folder);
    Bytes image = Blank(1024);
    // 0x010 starts burnt in bank 1 only, so the expected 0x210 stays 0x00; writing 0x80 there
    // later would change both banks.
    image[0x010] = 0x01;
    Write(folder + "/chip.bin", image);
    EmulatedChip chip;
    ASSERT_EQ(chip.LoadImage(folder + "/chip.bin", &error), ImageStatus::Ok) << error;
    chip.SetAutoSave(true);
    EmulatedTransport port(chip);
    // This first auto-save succeeds, so the damage done next is the only thing that can stop the
    // following save.
    ASSERT_TRUE(WriteOtp(port, 0x011, 0x02));  // saved
    image[0x011] = image[0x211] = 0x02;

    c.breakIt(folder);
    // The burn of 0x80 cannot be saved, so the request itself fails.
    EXPECT_FALSE(WriteOtp(port, 0x010, 0x80));
    EXPECT_TRUE(chip.Lost());
    EXPECT_EQ(chip.SaveFailures(), 1u);
    EXPECT_NE(chip.LastSaveError().find(c.message), std::string::npos) << chip.LastSaveError();
    // Both banks of the refused address and of the earlier saved one still hold what the file held
    // before the damage.
    for (unsigned a : {0x010u, 0x210u, 0x011u, 0x211u}) EXPECT_EQ(chip.Otp(a), image[a]) << a;
    // Gone: every request is rejected from now on, reads included.
    EXPECT_FALSE(ReadOtp(port, 0x010));
    EXPECT_FALSE(ReadReg(port, kRegOtpStatus));
    EXPECT_FALSE(WriteReg(port, kRegOtpAddress, 0x010));
    EXPECT_FALSE(ControllerProgram(port, 0x012, 0x01));
    // Rejected requests try no further save, so the count stays at one.
    EXPECT_EQ(chip.SaveFailures(), 1u);
    // When the file was removed there is nothing left to compare.
    if (!c.kept.empty()) {
      EXPECT_EQ(Read(Path(c.kept)), image);
    }
  }
}

TEST_F(ImageTest, ProgrammingRefusesAnImageWithoutWriteBitsAndReadingTakesIt) {
  struct Case {
    mode_t mode;
    bool readOnly;
  } cases[] = {{0444, true}, {0400, true}, {0000, true}, {0555, true},
               {0644, false}, {0200, false}, {0464, false}, {0446, false}};
  for (const auto& c : cases) {
    const std::string path = Path("mode" + std::to_string(c.mode));
    Write(path, Blank(512));
    ASSERT_EQ(chmod(path.c_str(), c.mode), 0);
    {
      EmulatedChip reader;
      EXPECT_EQ(reader.LoadImage(path, &error, ImageAccess::Read), ImageStatus::Ok) << std::oct << c.mode;
    }
    EmulatedChip programmer;
    error.clear();
    const ImageStatus status = programmer.LoadImage(path, &error, ImageAccess::Write);
    if (c.readOnly) {
      EXPECT_EQ(status, ImageStatus::ReadOnly) << std::oct << c.mode;
      EXPECT_NE(error.find("read-only image " + path), std::string::npos) << error;
    } else {
      EXPECT_EQ(status, ImageStatus::Ok) << std::oct << c.mode << ": " << error;
    }
  }
  // Through a link, the mode of the file it points to counts.
  ASSERT_EQ(symlink("mode292", Path("link.bin").c_str()), 0);
  EmulatedChip linked;
  EXPECT_EQ(linked.LoadImage(Path("link.bin"), &error), ImageStatus::ReadOnly);
  EXPECT_EQ(Read(Path("mode292")), Blank(512));
}

TEST_F(ImageTest, OneChipOwnsAnImageFileAtATime) {
  const std::string path = Path("chip.bin");
  Write(path, Blank(1024));
  ASSERT_EQ(symlink("chip.bin", Path("link.bin").c_str()), 0);
  auto first = std::make_unique<EmulatedChip>();
  ASSERT_EQ(first->LoadImage(path, &error), ImageStatus::Ok) << error;
  first->SetAutoSave(true);
  EmulatedTransport port(*first);

  // Both the file and a link to it are held by the first chip, whether the second asks to read or
  // to write. A refused chip keeps its own memory and gets no image path.
  for (const std::string& other : {path, Path("link.bin")}) {
    for (ImageAccess access : {ImageAccess::Read, ImageAccess::Write}) {
      EmulatedChip second;
      second.SetOtp(0x020, 0x77);
      error.clear();
      EXPECT_EQ(second.LoadImage(other, &error, access), ImageStatus::InUse) << other;
      EXPECT_NE(error.find("image file in use"), std::string::npos) << error;
      EXPECT_NE(error.find(other), std::string::npos) << error;
      EXPECT_EQ(second.Otp(0x020), 0x77);
      EXPECT_TRUE(second.ImagePath().empty());
    }
  }
  // The owner keeps its file across its own saves, and may load it again.
  ASSERT_TRUE(WriteOtp(port, 0x004, 0x01));
  EmulatedChip late;
  EXPECT_EQ(late.LoadImage(path, &error), ImageStatus::InUse);
  // The owner may load its own file again, even through the link.
  EXPECT_EQ(first->LoadImage(Path("link.bin"), &error), ImageStatus::Ok) << error;
  ASSERT_TRUE(WriteOtp(port, 0x004, 0x02));
  EXPECT_EQ(late.LoadImage(path, &error), ImageStatus::InUse);

  // Destroying the owner releases the file. The low region's OR of the two writes, 0x01 then 0x02,
  // is the 0x03 the late chip loads.
  first.reset();  // the owner is gone: the file is free
  ASSERT_EQ(late.LoadImage(path, &error), ImageStatus::Ok) << error;
  EXPECT_EQ(late.Otp(0x004), 0x03);
}

// Saves rename a new file into place. The new file is locked before the
// rename, and a lock taken on a file that has just been replaced is given
// up: a second chip trying all the while never gets the file.
TEST_F(ImageTest, SavesNeverLeaveTheFileFreeForAnotherChip) {
  const std::string path = Path("chip.bin");
  Write(path, Blank(1024));
  EmulatedChip owner;
  ASSERT_EQ(owner.LoadImage(path, &error), ImageStatus::Ok) << error;
  owner.SetAutoSave(true);
  EmulatedTransport port(owner);

  // The intruder thread keeps trying to load the file while the owner saves, and counts both its
  // tries and its successes.
  std::atomic<bool> done{false};
  std::atomic<int> taken{0}, tries{0};
  std::thread other([&] {
    while (!done) {
      // Each intruder is destroyed at the end of its loop, so a successful load does not keep the
      // file from the next try.
      EmulatedChip intruder;
      std::string problem;
      if (intruder.LoadImage(path, &problem) == ImageStatus::Ok) ++taken;
      ++tries;
    }
  });
  // One save per bit: 0x000-0x01F, bit by bit in bank 1.
  for (unsigned a = 0; a < 0x20 && taken == 0; ++a)
    for (unsigned bit = 0; bit < 8; ++bit)
      ASSERT_TRUE(ControllerProgram(port, static_cast<uint16_t>(a), static_cast<uint8_t>(1u << bit)));
  // The programming loop is 32 addresses × 8 bits, which is 256 saves unless an intruder got in
  // first.
  done = true;
  other.join();
  EXPECT_EQ(taken, 0) << "in " << tries << " tries";
  // At least one try proves that the thread really raced the saves.
  EXPECT_GT(tries, 0);
  EXPECT_EQ(Read(path)[0x01F], 0xFF);
}

}  // namespace
}  // namespace qt70
