/*
 * Packs and unpacks the fixed-size frames of the emulated-chip link: a hello carrying the server's
 * status, a request carrying the driver code and the 4-byte record, and an answer carrying
 * completion and up to two output bytes. Each Encode fills a zeroed std::array of the frame's
 * size. Each Decode reads from a raw pointer that must cover that size, and returns nullopt when
 * the kind byte or any field falls outside the accepted values. 32-bit numbers travel
 * little-endian through Put32 and Get32.
 */
#include "protocol.h"

namespace qt70::protocol {

namespace {

// Little-endian: 0x11223344 is written as the bytes 44 33 22 11.
void Put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint32_t Get32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

}  // namespace

std::array<uint8_t, kHelloSize> EncodeHello(HelloStatus status) {
  return {kKindHello, kProtocolVersion, static_cast<uint8_t>(status), 0};
}

std::optional<HelloStatus> DecodeHello(const uint8_t* frame) {
  // Byte 3 is padding that must be zero, and a version mismatch is refused like a wrong kind.
  if (frame[0] != kKindHello || frame[1] != kProtocolVersion || frame[3] != 0) return std::nullopt;
  if (frame[2] == 0) return HelloStatus::Accepted;
  if (frame[2] == 1) return HelloStatus::Busy;
  return std::nullopt;
}

std::array<uint8_t, kRequestSize> EncodeRequest(const Request& request) {
  std::array<uint8_t, kRequestSize> frame{};
  frame[0] = kKindRequest;
  Put32(&frame[1], request.code);
  auto record = request.record.encode();
  for (size_t i = 0; i < 4; ++i) frame[5 + i] = record[i];
  return frame;
}

std::optional<Request> DecodeRequest(const uint8_t* frame) {
  if (frame[0] != kKindRequest) return std::nullopt;
  return Request{Get32(&frame[1]), QTUSB_CUSTOM_RW_GENERIC::decode(&frame[5])};
}

std::array<uint8_t, kAnswerSize> EncodeAnswer(const Answer& answer) {
  std::array<uint8_t, kAnswerSize> frame{};
  frame[0] = kKindAnswer;
  // A failed request is sent as status 1 with length 0, so no output bytes follow whatever
  // answer.length holds.
  frame[1] = answer.completed ? 0 : 1;
  frame[2] = answer.completed ? answer.length : 0;
  for (size_t i = 0; i < frame[2]; ++i) frame[3 + i] = answer.output[i];
  return frame;
}

std::optional<Answer> DecodeAnswer(const uint8_t* frame) {
  // Status must be 0 or 1, and at most two output bytes are accepted, so the loop below never
  // reads past frame[4].
  if (frame[0] != kKindAnswer || frame[1] > 1 || frame[2] > 2) return std::nullopt;
  Answer answer;
  answer.completed = frame[1] == 0;
  // A failure that claims output bytes counts as malformed, not as a failure.
  if (!answer.completed && frame[2] != 0) return std::nullopt;
  answer.length = frame[2];
  for (size_t i = 0; i < answer.length; ++i) answer.output[i] = frame[3 + i];
  return answer;
}

}  // namespace qt70::protocol
