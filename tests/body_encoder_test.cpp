/*
 * Checks that BodyEncoder turns stored messages into POP3 text, with CRLF line ends and doubled
 * leading dots, whatever the chunking. Fixed tables give exact outputs; the exhaustive and random
 * tests compare with ReadLineByLine, a plain model that handles one line at a time. The order of
 * calls is the same throughout: Encode per chunk until the input ends or Done is true, then Finish
 * only if it is not Done, to close an open last line.
 */
#include "session/body_encoder.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "support/sandbox.h"

namespace orvendal {
namespace {

using testing::Visible;

// Encodes into the end of out; returns the bytes taken. The encoder gets a
// room of exactly the size it asks for, so that a store past it is a heap
// overflow the sanitizers see.
std::size_t EncodeInto(BodyEncoder& encoder, std::string_view bytes, std::string& out) {
  const std::size_t room = BodyEncoder::MaxEncodedSize(bytes.size());
  const auto buffer = std::make_unique_for_overwrite<char[]>(room);
  const BodyEncoder::Step step = encoder.Encode(bytes, buffer.get());
  EXPECT_LE(step.written, room);
  // The check above does not stop the test, so the length is capped to keep a wrong count from
  // reading past the buffer.
  out.append(buffer.get(), std::min(step.written, room));
  return step.taken;
}

void FinishInto(BodyEncoder& encoder, std::string& out) {
  char end[BodyEncoder::kMaxFinishSize];
  out.append(end, encoder.Finish(end));
}

// The result of either path, so that the model and the encoder can be compared on output and on
// how far they read.
struct Encoded {
  std::string output;
  std::size_t taken = 0;  // bytes of the file read before stopping
};

// RETR and TOP as written, over a file read whole line by line.
Encoded ReadLineByLine(std::string_view file, std::optional<double> limit) {
  Encoded result;
  std::size_t position = 0;
  const auto at_end = [&] { return position >= file.size(); };
  const auto read_line = [&] {
    const std::size_t lf = file.find('\n', position);
    std::string_view line = file.substr(position, lf == file.npos ? file.npos : lf - position);
    position = lf == file.npos ? file.size() : lf + 1;
    // Only one CR belongs to the line end: "a\r\r\n" is cut to "a\r", and the CRLF added by send
    // gives "a\r\r\n" again.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
  };
  const auto send = [&](std::string_view line) {
    if (line.starts_with('.')) result.output += '.';
    result.output += line;
    result.output += "\r\n";
  };
  if (!limit) {
    while (!at_end()) send(read_line());
  } else {
    int counter = 0;
    // The counter stays 0 in the header, becomes 1 at the first empty line and grows with each
    // body line. With a limit of 2.9, the values 1 and 2 let a body line through and 3 stops, so
    // two are sent. A file without an empty line never leaves 0 and is sent whole.
    while (counter <= *limit && !at_end()) {
      const std::string_view line = read_line();
      // Counting comes before the test for the separator; the other way round, the separator would
      // raise the counter to 2 at once and cost one body line.
      if (counter > 0) ++counter;
      if (line.empty() && counter == 0) counter = 1;
      send(line);
    }
  }
  result.taken = position;
  return result;
}

// The encoder fed with the file cut at the given offsets.
Encoded EncodeInChunks(std::string_view file, std::optional<double> limit, const std::vector<std::size_t>& cuts,
                       BodyEncoder::Scan scan) {
  // The scan applies only without a limit, as WithBodyLineLimit takes none.
  BodyEncoder encoder = limit ? BodyEncoder::WithBodyLineLimit(*limit) : BodyEncoder(scan);
  Encoded result;
  std::size_t start = 0;
  std::vector<std::size_t> ends = cuts;
  // The file's end closes the last chunk. Cuts must not decrease, because end - start is unsigned;
  // a cut at 0 or at the file's end gives an empty chunk, which the encoder has to accept.
  ends.push_back(file.size());
  for (const std::size_t end : ends) {
    const std::string_view chunk = file.substr(start, end - start);
    const std::size_t taken = EncodeInto(encoder, chunk, result.output);
    result.taken += taken;
    // Once enough lines are sent, the rest of the file is not offered and Finish is not called,
    // just as the model stops reading.
    if (encoder.Done()) return result;
    // Short of Done, the encoder may not leave bytes behind, since the next chunk starts after
    // this one regardless.
    EXPECT_EQ(taken, chunk.size());
    start = end;
  }
  FinishInto(encoder, result.output);
  EXPECT_TRUE(encoder.AtLineStart());
  return result;
}

void ExpectSameAsLineByLine(std::string_view file, std::optional<double> limit,
                            const std::vector<std::size_t>& cuts,
                            BodyEncoder::Scan scan = BodyEncoder::Scan::kLines) {
  const Encoded expected = ReadLineByLine(file, limit);
  const Encoded actual = EncodeInChunks(file, limit, cuts, scan);
  const std::string shown_limit = limit ? std::to_string(*limit) : "none";
  const auto shown_scan = static_cast<int>(scan);
  ASSERT_EQ(actual.output, expected.output)
      << "file: " << Visible(file) << " limit: " << shown_limit << " scan: " << shown_scan;
  // Equal output is not enough: reading beyond the last line needed would show only in this count.
  ASSERT_EQ(actual.taken, expected.taken)
      << "file: " << Visible(file) << " limit: " << shown_limit << " scan: " << shown_scan;
}

// Each case by every scan; one that ends its last line also 300 times over,
// long enough for the block loop, so that its bytes come at every offset of
// a block and across block ends.
TEST(BodyEncoder, SendsLinesWithCrLfDotStuffingAndInnerCr) {
  const struct {
    std::string_view file;
    std::string_view sent;
  } cases[] = {
      {"", ""},
      {"a\nb\n", "a\r\nb\r\n"},
      {"a\r\nb\r\n", "a\r\nb\r\n"},
      {"a\nlast", "a\r\nlast\r\n"},
      {"last\r", "last\r\n"},
      {"\n\n", "\r\n\r\n"},
      {"\n", "\r\n"},
      {"a\rb\n", "a\rb\r\n"},
      {"a\rb\rc\r", "a\rb\rc\r\n"},
      {"a\r\r\n", "a\r\r\n"},
      {"\r", "\r\n"},
      {".\n", "..\r\n"},
      {".signature\n..\n", "..signature\r\n...\r\n"},
      {"..x\r\n", "...x\r\n"},
      {"\r.x\n", "\r.x\r\n"},
      {"x.\r.\r\n", "x.\r.\r\n"},
      {"\n.x\n", "\r\n..x\r\n"},
      {"x.\n.", "x.\r\n..\r\n"},
      {std::string_view("n\0ul\n", 5), std::string_view("n\0ul\r\n", 6)},
      {"0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ-+/\n",
       "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ-+/\r\n"},
  };
  for (const BodyEncoder::Scan scan : BodyEncoder::AvailableScans()) {
    for (const auto& c : cases) {
      // A file without a final LF is not repeated, because its last line would run into the next
      // copy: "a\nlast" twice would hold the line "lasta".
      const int repeats = c.file.ends_with('\n') ? 300 : 1;
      std::string file;
      std::string expected;
      for (int i = 0; i < repeats; ++i) {
        file += c.file;
        expected += c.sent;
      }
      BodyEncoder encoder(scan);
      std::string sent;
      EXPECT_EQ(EncodeInto(encoder, file, sent), file.size());
      FinishInto(encoder, sent);
      EXPECT_EQ(sent, expected) << "file: " << Visible(c.file) << " scan: " << static_cast<int>(scan);
    }
  }
}

TEST(BodyEncoder, TopSendsHeaderSeparatorAndRoundedDownBodyLines) {
  constexpr std::string_view kMessage = "Subject: x\nFrom: y\n\nb1\nb2\nb3\n";
  const struct {
    std::string_view file;
    double limit;
    std::string_view sent;
  } cases[] = {
      {kMessage, 0, "Subject: x\r\nFrom: y\r\n\r\n"},
      {kMessage, 2, "Subject: x\r\nFrom: y\r\n\r\nb1\r\nb2\r\n"},
      {kMessage, 2.9, "Subject: x\r\nFrom: y\r\n\r\nb1\r\nb2\r\n"},
      {kMessage, 10, "Subject: x\r\nFrom: y\r\n\r\nb1\r\nb2\r\nb3\r\n"},
      {"Subject: x\nb1\nb2\n", 0, "Subject: x\r\nb1\r\nb2\r\n"},
      {"H: 1\r\n\r\n\r\nb2\r\n", 1, "H: 1\r\n\r\n\r\n"},
      {"H: 1\n\n.b1\n", 1, "H: 1\r\n\r\n..b1\r\n"},
  };
  for (const auto& c : cases) {
    BodyEncoder encoder = BodyEncoder::WithBodyLineLimit(c.limit);
    std::string sent;
    (void)EncodeInto(encoder, c.file, sent);
    if (!encoder.Done()) FinishInto(encoder, sent);
    EXPECT_EQ(sent, c.sent) << "file: " << Visible(c.file) << " limit: " << c.limit;
  }
}

TEST(BodyEncoder, TopStopsTakingBytesOnceEnoughIsSent) {
  BodyEncoder encoder = BodyEncoder::WithBodyLineLimit(1);
  std::string sent;
  constexpr std::string_view kFile = "H: 1\n\nb1\nb2\nb3\n";
  // Nine bytes are taken: five for the header line, one for the separator and three for "b1\n".
  // The later call takes none and adds nothing to the output.
  EXPECT_EQ(EncodeInto(encoder, kFile, sent), std::string_view("H: 1\n\nb1\n").size());
  EXPECT_TRUE(encoder.Done());
  EXPECT_EQ(EncodeInto(encoder, "more\n", sent), 0U);
  EXPECT_EQ(sent, "H: 1\r\n\r\nb1\r\n");
}

// Every file of up to seven bytes over the bytes that matter, whole, byte by
// byte and cut once anywhere, gives what reading whole lines gives.
TEST(BodyEncoder, AnyChunkingMatchesReadingWholeLines) {
  constexpr std::string_view kAlphabet = "a.\r\n";
  const std::optional<double> limits[] = {std::nullopt, 0.0, 1.0, 2.5};
  std::string file;
  for (std::size_t length = 0; length <= 7; ++length) {
    std::size_t combinations = 1;
    for (std::size_t i = 0; i < length; ++i) combinations *= kAlphabet.size();
    for (std::size_t code = 0; code < combinations; ++code) {
      file.clear();
      // The code is read as a number in base 4, lowest digit first: length 2 and code 9 give the
      // digits 1 and 2, so the file is ".\r". Counting up to 4 to the power of length reaches each
      // combination once.
      for (std::size_t i = 0, rest = code; i < length; ++i, rest /= kAlphabet.size()) {
        file += kAlphabet[rest % kAlphabet.size()];
      }
      std::vector<std::size_t> every_byte;
      for (std::size_t i = 1; i < length; ++i) every_byte.push_back(i);
      for (const std::optional<double>& limit : limits) {
        ExpectSameAsLineByLine(file, limit, {});
        ExpectSameAsLineByLine(file, limit, every_byte);
        // Length 7 alone has 16384 files; they run whole and byte by byte, without the eight
        // single cuts per limit.
        if (length > 6) continue;
        for (std::size_t cut = 0; cut <= length; ++cut) ExpectSameAsLineByLine(file, limit, {cut});
      }
    }
  }
}

// Random files over the bytes that matter, long enough for the block loop,
// whole and cut at random places, by every scan the processor runs.
TEST(BodyEncoder, AnyScanAndChunkingOfLongFilesMatchesReadingWholeLines) {
  // Repeated letters make dots and line ends rarer, so that longer plain stretches occur between
  // them.
  constexpr std::string_view kAlphabets[] = {"a.\r\n", "aaaaaaaaaaaaaaa.\n", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaa.\r\n\n"};
  // A fixed seed gives the same files again when a failure is rerun with the same standard
  // library.
  std::mt19937 random(20261222);
  std::string file;
  for (const std::string_view alphabet : kAlphabets) {
    for (int round = 0; round < 150; ++round) {
      file.clear();
      const std::size_t length = std::uniform_int_distribution<std::size_t>(100, 1500)(random);
      std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
      for (std::size_t i = 0; i < length; ++i) file += alphabet[pick(random)];
      std::vector<std::size_t> cuts;
      for (std::size_t at = 0;;) {
        at += std::uniform_int_distribution<std::size_t>(1, 400)(random);
        // Steps of at least 1 that stop short of the end keep the cuts rising and inside the file.
        if (at >= length) break;
        cuts.push_back(at);
      }
      for (const BodyEncoder::Scan scan : BodyEncoder::AvailableScans()) {
        ExpectSameAsLineByLine(file, std::nullopt, {}, scan);
        ExpectSameAsLineByLine(file, std::nullopt, cuts, scan);
      }
    }
  }
}

TEST(BodyEncoder, LongLineWithoutLineEndNeedsNoMoreThanItsChunk) {
  for (const BodyEncoder::Scan scan : BodyEncoder::AvailableScans()) {
    BodyEncoder encoder(scan);
    const std::string chunk(4096, 'x');
    std::string sent;
    for (int i = 0; i < 256; ++i) {
      // Cleared each round so that the comparison sees this chunk's output alone; 256 rounds make
      // one line of 1 MiB.
      sent.clear();
      ASSERT_EQ(EncodeInto(encoder, chunk, sent), chunk.size());
      ASSERT_EQ(sent, chunk);  // passed on at once, never gathered
    }
    sent.clear();
    FinishInto(encoder, sent);
    EXPECT_EQ(sent, "\r\n");
  }
}

}  // namespace
}  // namespace orvendal
