// What the station tests share: a scratch folder with its own ports folder
// and SQLite store, emulated chips served there by real qt70chip processes,
// and the images those chips start from.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "../cli/images.h"
#include "../production/store_rig.h"
#include "production/store.h"
#include "support/chip_server.h"
#include "support/files.h"
#include "support/process.h"

namespace qt70::station::test {

namespace fs = std::filesystem;
using qt70::test::ChipServer;

const std::string kConfig = QT70_SOURCE_DIR "/examples/QT70L5530_OTP.xml";
const std::string kQt70otp = qt70::test::ProgramPath("qt70otp");

// Faults of a chip whose bit 5 at 0x010 takes in neither bank: the run
// ends with bits not programmed.
const std::vector<std::string> kStuckBoth = {"stuck=0x010.5", "stuck2=0x010.5"};

// A 512-byte image whose lock bit is set: a chip programmed before.
inline std::vector<uint8_t> LockedImage() {
  std::vector<uint8_t> image = qt70::test::BlankImage();
  image[0x003] |= 0x40;
  return image;
}

// A scratch folder: ports/ (mode 0700, as the ports folder must be) and the
// store production.sqlite3, plus the chips served in it.
class Bench {
 public:
  Bench() {
    EXPECT_FALSE(m_dir.Path().empty()) << "no scratch folder";
    fs::create_directories(Ports());
    chmod(Ports().c_str(), 0700);
    chmod(m_dir.Path().c_str(), 0700);
  }
  fs::path Dir() const { return m_dir.Path(); }
  std::string Ports() const { return (m_dir.Path() / "ports").string(); }
  std::string Db() const { return (m_dir.Path() / "production.sqlite3").string(); }
  std::string ImageOf(const std::string& port) const {
    return (m_dir.Path() / (port + ".img")).string();
  }

  // Serves chip `port` from its image file: `image` when given, else the
  // file as it is, else a blank 512-byte one.
  void Plug(const std::string& port, const std::vector<std::string>& faults = {},
            const std::vector<uint8_t>* image = nullptr) {
    if (image) qt70::test::WriteFile(ImageOf(port), *image);
    else if (!fs::exists(ImageOf(port))) qt70::test::WriteFile(ImageOf(port), qt70::test::BlankImage());
    auto server = std::make_unique<ChipServer>();
    ASSERT_TRUE(server->Start(Ports(), port, ImageOf(port), faults)) << server->Output();
    m_chips[port] = std::move(server);
  }
  // Stops the chip's server (its socket goes away, as a pulled chip).
  void Unplug(const std::string& port) { m_chips.erase(port); }
  // Kills the chip's server: its socket stays behind, dead.
  void KillChip(const std::string& port) {
    if (auto found = m_chips.find(port); found != m_chips.end()) found->second->Kill();
  }
  bool Plugged(const std::string& port) const { return m_chips.count(port) != 0; }

  // The image a blank chip holds after `qt70otp program kConfig` alone.
  std::vector<uint8_t> ReferenceImage() {
    const std::string ref = (m_dir.Path() / "reference.img").string();
    qt70::test::WriteFile(ref, qt70::test::BlankImage());
    const qt70::test::Result run = qt70::test::RunToEnd(
        qt70::test::Program("qt70otp",
                            {"program", kConfig, "--image", ref, "--yes", "--no-record"}),
        60);
    EXPECT_EQ(run.status, 0) << run.err;
    return qt70::test::ReadBytes(ref);
  }
  std::vector<uint8_t> ChipImage(const std::string& port) const {
    return qt70::test::ReadBytes(ImageOf(port));
  }

 private:
  // A short path of its own: a socket's path must fit 107 bytes.
  struct ShortDir {
    ShortDir() {
      char templ[] = "/tmp/qt70st-XXXXXX";
      if (mkdtemp(templ)) path = templ;
    }
    ~ShortDir() {
      std::error_code ignored;
      if (!path.empty()) fs::remove_all(path, ignored);
    }
    const fs::path& Path() const { return path; }
    fs::path path;
  } m_dir;
  std::map<std::string, std::unique_ptr<ChipServer>> m_chips;
};

// The records of a store, by port.
inline std::multimap<std::string, prod::BurnRecord> RecordsByPort(const std::string& location) {
  std::multimap<std::string, prod::BurnRecord> byPort;
  for (prod::BurnRecord& r : prod::Store::Open(location)->Records({})) byPort.emplace(r.target, r);
  return byPort;
}

}  // namespace qt70::station::test
