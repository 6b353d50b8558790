// The older core's one static initialiser: every module use and process-wide object of the start-up,
// in this order, ahead of all other static construction. At exit they go in reverse order, the global
// use first, each shutdown running once after everything that depends on it.
#include <string>

#include "Ostrel/CrashReport.h"
#include "Ostrel/ErrorDisplay.h"
#include "Ostrel/FileSystem.h"
#include "Ostrel/Log.h"
#include "Ostrel/Memory.h"
#include "Ostrel/Module.h"
#include "Ostrel/PartialFile.h"
#include "Ostrel/SVAGlobals.h"
#include "Ostrel/Streaming.h"
#include "Ostrel/StreamingStatistics.h"
#include "Ostrel/System.h"
#include "Ostrel/Thread.h"

#define OSTREL_STARTUP __attribute__((init_priority(200)))

namespace {

struct FinalizingFlagCleared {
    FinalizingFlagCleared() { System_SFile::s_threadIsFinalizingArchive = 0u; }
};

struct ReadOnlyStackFilled {
    ReadOnlyStackFilled() { System_File::Stacked::FillReadOnlyStack(); }
};

struct DiagnosticsCleared {
    DiagnosticsCleared() { System_CrashReport::ClearAttachments(); }
};

}  // namespace

Ostrel::Thread::LocalObject<unsigned int> System_SFile::s_threadIsFinalizingArchive;
static FinalizingFlagCleared s_finalizingFlagCleared OSTREL_STARTUP;
System_SVAGlobals::RegisterGlobalStorage System_SVAGlobals::s_registerGlobals OSTREL_STARTUP;
Ostrel::Streaming::ScopedManifest Ostrel::s_ManifestInfo OSTREL_STARTUP;
static Ostrel::Using::ScopedUse s_UsingFile_Storage OSTREL_STARTUP("Ostrel::File");
Ostrel::Storage::BlockMapContainer Ostrel::Storage::s_listmap OSTREL_STARTUP;
static Ostrel::Using::ScopedUse s_UsingFile_Streaming OSTREL_STARTUP("Ostrel::File");
Ostrel::Streaming::StreamingX::Statistics Ostrel::Streaming::StreamingX::Statistics::ms_stats OSTREL_STARTUP;
std::string Ostrel::URL::s_userAgent OSTREL_STARTUP("Ostrel Web Client");
Ostrel::Debug::DebugHooks Ostrel::Debug::Hooks OSTREL_STARTUP;
static DiagnosticsCleared s_diagnosticsCleared OSTREL_STARTUP;
System_File::UsingFile System_File::s_usingFile OSTREL_STARTUP("Ostrel::File", System_File::Shutdown);
static ReadOnlyStackFilled s_readOnlyStackFilled OSTREL_STARTUP;
System_Log::UsingLog System_Log::s_usingLog OSTREL_STARTUP;
System_Memory::UsingMemory System_Memory::s_usingMemory OSTREL_STARTUP;
// No system application-services bundle on this platform: its launch entry point stays empty.
System_Thread::UsingThread System_Thread::s_usingThread OSTREL_STARTUP;
System_Thread::RegisterMainThreadTLSDestructors System_Thread::s_registerMainThreadTLSDestructors OSTREL_STARTUP;
System_Using::GlobalUsing System_Using::s_globalusing OSTREL_STARTUP;

// Named by the link options of every program that uses the library, so that this unit is linked.
extern "C" {
extern const int ostrel_core_startup;
const int ostrel_core_startup = 1;
}
