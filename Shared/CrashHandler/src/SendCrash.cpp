// Starting the error reporter.
#include "CrashHandler/CrashHandler.h"
#include "CrashHandler/Inspector.h"
#include "Ostrel/CodeSign.h"
#include "Ostrel/File.h"
#include "Ostrel/Process.h"

namespace Exception {

bool CrashHandler::SendCrash(Inspector::InspectorBug* header) {
    if (!header || header->projectId == -1) return false;
    if (Ostrel::File::IsDirectory(header->reportFilePath.c_str())) return false;
    // The reporter is another program: like every program launched, it runs only when its code
    // signature passes the check.
    const Ostrel::Process::CodeSignResult signature =
        Ostrel::Process::CodeSignVerifyOstrelSignature(m_errorReporterPath.c_str());
    if (signature.result != Ostrel::Process::kCodeSignValid) return false;
    Ostrel::Process::LaunchParms parms;
    for (const std::string& argument : ReporterArguments(header)) parms.AddArgument(argument.c_str());
    // An ordinary launch, also when running as root.
    parms.mode = Ostrel::Process::MODE_NORMAL;
    parms.options = Ostrel::Process::LAUNCH_OPTION_TASK;
    return Ostrel::Process::LaunchChildProcess(m_errorReporterPath.c_str(), &parms, nullptr);
}

}  // namespace Exception
