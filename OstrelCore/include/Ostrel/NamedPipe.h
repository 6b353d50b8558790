// Length-prefixed messages over a Unix-domain stream socket named by a path. Each message on the
// stream is a 4-byte length in host byte order followed by that many bytes; a message of length 0
// carries nothing and gets no reply.
#pragma once

#include <cstdint>
#include <list>
#include <string>

namespace Ostrel::Thread {
struct ThreadRecord;
}

namespace Ostrel::NamedPipe {

inline constexpr size_t k_pieceBytes = 16384;
// Longer pipe names are cut.
inline constexpr size_t k_maxPipeName = 103;

// Supplies a routine with its messages and decides how long it runs; called only on the routine's
// thread, and must outlive it.
class Dispatcher {
public:
    virtual ~Dispatcher() = default;
    // One piece of a received message; last is set on the piece that completes it.
    virtual bool HandleIncomingMessage(const uint8_t* data, uint64_t count, bool last) = 0;
    // Replaces message with the next one to send (without its length).
    virtual bool NextOutgoingMessage(std::string& message) = 0;
    virtual bool ContinueRunning() const = 0;
    virtual const char* GetPipeName() const = 0;
    // The client routine's connected socket, before anything is sent; false ends the exchange.
    virtual bool AcceptPeer(int socket) {
        (void)socket;
        return true;
    }
    // The routines' error messages; the arguments are the pipe name and the error number.
    virtual void Log(const char* format, ...) = 0;
};

// One accepted server connection.
struct PipeRecord {
    int32_t socket;
    uint64_t missing;  // bytes still to come of the message in progress; 0: none in progress
    uint8_t buffer[k_pieceBytes];
    uint8_t header[4];  // the length of the next message, as far as it has arrived
    uint32_t headerBytes;
};

using ConnectionList = std::list<PipeRecord*>;

// 0 once ContinueRunning returned false, 0xFFFFFFFF after an error. Usable as thread entries.
uint32_t PipeClientRoutine(void* dispatcher);
uint32_t PipeServerRoutine(void* dispatcher);

// Run the routines on threads of their own ("NamedPipe Client Thread", "NamedPipe Server Thread").
void StartPipeClient(Dispatcher* dispatcher);
void StartPipeServer(Dispatcher* dispatcher);
// The record is the caller's to wait for and close.
bool StartPipeServer(Dispatcher* dispatcher, Thread::ThreadRecord*& record);

// A listening socket bound to the path (a stale socket there is removed), backlog 5; -1 on failure.
int32_t CreateServerPipe(const char* path);
PipeRecord* AddNewConnection(int32_t listener, ConnectionList& connections);
// Stops watching the record's socket, erases it from the list, closes it and frees the record.
void HandleEOF(int32_t queue, ConnectionList& connections, ConnectionList::iterator position,
               PipeRecord* record);
void CleanupPipe(PipeRecord* record);

}  // namespace Ostrel::NamedPipe
