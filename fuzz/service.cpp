// Fuzz target: the service's message parser and dispatch, over the real host, vorskacap and the
// simulated box kept up for the whole run (as the service keeps it). One input is one client's
// connection: chunks of a kind byte and a 16-bit length, then the bytes; an even kind is a
// control message for the session, an odd kind bytes written to the data socket of the stream
// the session opened last. A buffer registration gets a memfd of the size it names. Every message gets a reply; the session's end (the client gone)
// stops and closes what it opened, and the input must leave nothing behind.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

#include "fuzz/fuzzsupport.h"
#include "tools/service.h"

namespace {

struct Served {
  std::unique_ptr<vorska::BoxRuntime> Runtime;
  std::unique_ptr<vorska::ServiceState> State;
};

Served& Service() {
  static Served* served = [] {
    fuzzsupport::Environment::Get();
    auto* s = new Served;  // kept until exit, as the service keeps the box
    vorska::SessionOptions options;
    options.DriversDirectory = VORSKA_DRIVERS_DIR;
    options.VirtualTime = true;
    s->Runtime = std::make_unique<vorska::BoxRuntime>(options);
    vorska::BoxStatus status;
    vorska::SessionError error;
    fuzzsupport::Check(NT_SUCCESS(s->Runtime->Start(&status, &error)),
                       "the box did not come up: " + error.What);
    s->State = std::make_unique<vorska::ServiceState>("/fuzz/box0.sock");
    return s;
  }();
  return *served;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Served& service = Service();
  fuzzsupport::InputScope scope;
  fuzzsupport::InputReader in(data, size);
  std::vector<int> dataSockets;
  {
    vorska::ServiceSession session(*service.Runtime, *service.State, 1);
    std::vector<UCHAR> reply;
    while (!in.Empty()) {
      const uint8_t kind = in.Byte();
      const std::vector<uint8_t> bytes = in.Counted();
      if ((kind & 1) != 0) {
        // Never blocks: a full socket drops the rest.
        if (!dataSockets.empty() && !bytes.empty())
          (void)::send(dataSockets.back(), bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        continue;
      }
      // A buffer's registration comes with its memory, as a client sends it: a sealed memfd
      // of the size the message names (bounded), or, when the kind byte says so, an
      // unsealed one.
      int memory = -1;
      if (bytes.size() >= sizeof(vorska::wire::MessageHeader) + 12 &&
          (bytes[6] | bytes[7] << 8) == static_cast<int>(vorska::wire::Op::Buffer)) {
        const ULONG named = static_cast<ULONG>(bytes[20] | bytes[21] << 8 | bytes[22] << 16 |
                                               static_cast<ULONG>(bytes[23]) << 24);
        memory = ::memfd_create("fuzz-buffer", MFD_CLOEXEC | MFD_ALLOW_SEALING);
        fuzzsupport::Check(memory >= 0, "no memfd");
        (void)::ftruncate(memory, std::min<ULONG>(named, 1u << 20));
        if ((kind & 2) == 0) (void)::fcntl(memory, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW);
      }
      int passFd = -1;
      const bool keep = session.Handle(std::vector<UCHAR>(bytes.begin(), bytes.end()), &reply,
                                       &passFd, memory);
      fuzzsupport::Check(reply.size() >= sizeof(vorska::wire::MessageHeader) + 8,
                         "a message without a whole reply");
      fuzzsupport::Check(reply.size() <= vorska::wire::MaxMessage, "a reply longer than a message");
      if (passFd >= 0) {
        fuzzsupport::Check(keep, "a data socket passed on a closing connection");
        dataSockets.push_back(passFd);
      }
      if (!keep) break;
    }
  }
  for (int fd : dataSockets) ::close(fd);
  return 0;
}
