#include "session/message_retrieval.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>
#include <string_view>

#include "common/text_conversions.h"
#include "config/event_log.h"
#include "mailbox/mailbox_folder.h"
#include "mailbox/mailbox_lock.h"
#include "mailbox/message_table.h"
#include "session/body_encoder.h"

namespace orvendal {
namespace {

// Reads the message file through the encoder and queues what it makes. The
// file counts as ended once the bytes taken reach the size it had when it
// was opened and no line is unfinished, or a read meets its end: the same
// bounds as reading it line by line. A read of a regular file comes back
// short only at its end, so one that does once the size at open is reached
// ends the file too, without one more read that would only see the end (a
// last line without line end costs no extra call). size_at_open comes from
// the status query made when the file was opened; a file that fits in one
// read gets no read-ahead advice. Once the client is gone the rest is not
// read.
void StreamMessage(int fd, std::uint64_t size_at_open, BodyEncoder& encoder, ClientStream& client) {
  if (size_at_open > kMessageReadChunkSize) (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  const auto input = std::make_unique_for_overwrite<char[]>(kMessageReadChunkSize);
  // Encoded straight into the client's output buffer.
  static_assert(BodyEncoder::MaxEncodedSize(kMessageReadChunkSize) <= ClientStream::kOutputBatchSize);
  // What is left below a whole piece and one more encoded chunk fit in it.
  static_assert(kSocketWriteSize + BodyEncoder::MaxEncodedSize(kMessageReadChunkSize) <= ClientStream::kOutputBatchSize);
  const auto encode = [&](std::string_view bytes) {
    const BodyEncoder::Step step =
        encoder.Encode(bytes, client.OutputRoom(BodyEncoder::MaxEncodedSize(bytes.size())));
    client.CommitOutput(step.written);
    return step.taken;
  };
  // At the end of the file: what the encoder holds back, and the last line's end.
  const auto finish = [&] { client.CommitOutput(encoder.Finish(client.OutputRoom(BodyEncoder::kMaxFinishSize))); };

  // A message that fits in a pipe's piece never fills one: the output's
  // kind is asked only for a longer one.
  const std::size_t piece_size =
      size_at_open > kPipeWriteSize && client.OutputIsSocket() ? kSocketWriteSize : kPipeWriteSize;
  std::uint64_t taken = 0;
  while (!encoder.Done() && !(taken >= size_at_open && encoder.AtLineStart()) && !client.Gone()) {
    RefreshLockIfDue();
    const ssize_t got = ::read(fd, input.get(), kMessageReadChunkSize);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {  // the end of the file, or a read error that ends it all the same
      finish();
      return;
    }
    std::string_view bytes(input.get(), static_cast<std::size_t>(got));
    if (taken + bytes.size() > size_at_open) {
      // Beyond the size at open only the rest of an unfinished line is wanted.
      const std::uint64_t within = taken < size_at_open ? size_at_open - taken : 0;
      taken += encode(bytes.substr(0, static_cast<std::size_t>(within)));
      bytes.remove_prefix(static_cast<std::size_t>(within));
      const std::size_t lf = bytes.find('\n');
      bytes = encoder.AtLineStart() ? std::string_view{} : bytes.substr(0, lf == bytes.npos ? lf : lf + 1);
    }
    taken += encode(bytes);
    if (static_cast<std::size_t>(got) < kMessageReadChunkSize && taken >= size_at_open && !encoder.Done()) {
      finish();
      return;
    }
    // The client drains one piece while the next is read and encoded.
    client.FlushPieces(piece_size);
  }
}

// Sends message number as a multi-line response under status_line, or the
// open-failure answer when its file cannot be opened.
void SendMessage(Session& session, std::int32_t number, std::string_view status_line, BodyEncoder encoder) {
  const MessageFile file = session.mailbox.OpenMessage(session.messages.FileNameText(number));
  if (file.access != MessageAccess::kReadable) {
    session.client.WriteResponse("-ERR [SYS/PERM] Unable to open the requested message!\r\n");
    WriteLog(session.settings,
             "ERROR: Unable to open the " + session.settings.mail_dir + "new/" + session.messages.FileNameText(number) +
                 " file!");
    return;
  }
  session.client.Queue(status_line);
  StreamMessage(file.fd.Get(), static_cast<std::uint64_t>(file.size), encoder, session.client);
  session.client.Queue(".\r\n");
  session.client.Flush();
}

}  // namespace

void AnswerRetr(Session& session, const TransactionRequest& request) {
  if (request.Present(2)) return session.client.WriteResponse("-ERR Too many arguments!\r\n");
  if (!request.Present(1)) return session.client.WriteResponse("-ERR Missing argument!\r\n");
  const std::int32_t number = MessageNumber(request);
  if (!MessageExists(session.messages, number)) return session.client.WriteResponse("-ERR No such message!\r\n");
  if (session.settings.log_level > 1) WriteLog(session.settings, "Retrieving message #" + EchoedNumber(request) + ".");
  SendMessage(session, number, "+OK Here comes your message...\r\n", BodyEncoder());
}

void AnswerTop(Session& session, const TransactionRequest& request) {
  if (!request.Present(2)) return session.client.WriteResponse("-ERR Too few arguments!\r\n");
  const std::int32_t number = MessageNumber(request);
  if (!MessageExists(session.messages, number)) return session.client.WriteResponse("-ERR No such message.\r\n");
  const double limit = TextToNumber(request.Word(2));
  if (!(limit >= 0)) return session.client.WriteResponse("-ERR Invalid argument!\r\n");
  if (session.settings.log_level > 1) {
    WriteLog(session.settings,
             "Retrieving " + RealToText(limit) + " body lines of message #" + EchoedNumber(request) + ".");
  }
  SendMessage(session, number, "+OK Here is your stuff:\r\n", BodyEncoder::WithBodyLineLimit(limit));
}

}  // namespace orvendal
