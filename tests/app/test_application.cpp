// The application object: it runs the main dialog on the ports folder it is
// given; the started dialog can be rendered into a picture, which is how the
// tool is looked at without a display.
#include <fcntl.h>
#include <unistd.h>

#include <QImage>
#include <cstdio>

#include "app/TandoOTP.h"
#include "engine/trace.h"
#include "app_rig.h"

namespace qt70::test {
namespace {

using Application = DialogRig;

TEST_F(Application, RunsTheStartedDialogAndSavesItsPicture) {
  AddChip("COM5");
  CTandoOTPApp app;
  CTandoOTPApp::Options options;
  options.portsDir = portsDir;
  options.screenshot = scratch.Path() + "/started.png";
  EXPECT_EQ(app.InitInstance(options), 0);
  const QImage picture(QString::fromStdString(options.screenshot));
  ASSERT_FALSE(picture.isNull());
  EXPECT_GT(picture.width(), 400);
  EXPECT_GT(picture.height(), 300);
  EXPECT_TRUE(boxes.boxes.empty());
  // A folder that cannot take the picture is told by the exit status.
  options.screenshot = scratch.Path() + "/no/such/folder/started.png";
  EXPECT_EQ(app.InitInstance(options), 4);
}

// The diagnostic trace reaches a pipe (or a log file) line by line, as it
// is printed, not when a buffer fills or the process ends.
TEST_F(Application, TraceLinesReachAPipeAsTheyArePrinted) {
  // Standard output as a pipe or a file gives it: fully buffered.
  std::fflush(stdout);
  ASSERT_EQ(std::setvbuf(stdout, nullptr, _IOFBF, BUFSIZ), 0);
  int pipeFds[2];
  ASSERT_EQ(::pipe2(pipeFds, O_NONBLOCK | O_CLOEXEC), 0);
  const int savedStdout = ::dup(STDOUT_FILENO);
  ASSERT_GE(savedStdout, 0);
  ASSERT_EQ(::dup2(pipeFds[1], STDOUT_FILENO), STDOUT_FILENO);

  CTandoOTPApp app;
  CTandoOTPApp::Options options;
  options.portsDir = portsDir;
  options.screenshot = scratch.Path() + "/started.png";
  const int status = app.InitInstance(options);
  trace("%03x = %02x\n", 0x020, 0x5A);  // a byte-programming line
  char got[64];
  const ssize_t n = ::read(pipeFds[0], got, sizeof got);

  std::fflush(stdout);
  ::dup2(savedStdout, STDOUT_FILENO);
  ::close(savedStdout);
  ::close(pipeFds[0]);
  ::close(pipeFds[1]);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(std::string(got, n > 0 ? static_cast<size_t>(n) : 0), "020 = 5a\n");
}

}  // namespace
}  // namespace qt70::test
