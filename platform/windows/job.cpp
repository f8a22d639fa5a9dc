/*
 * Creates job objects, sets their extended limits and assigns processes to them, converting the
 * boundary's handles and limit structure to the SDK's.
 */
#include "platform/job.h"

#include <windows.h>

#include "native_handle.h"

namespace platform {

static_assert(kJobObjectExtendedLimitInformation == ::JobObjectExtendedLimitInformation);
static_assert(kJobObjectLimitKillOnJobClose == JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE);

Handle CreateJobObjectW() {
  return FromNative(::CreateJobObjectW(nullptr, nullptr));
}

// Only LimitFlags, such as kJobObjectLimitKillOnJobClose, is passed on; every other limit is sent
// as zero.
bool SetInformationJobObject(Handle job, const JobObjectExtendedLimitInformation& information) {
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = information.BasicLimitInformation.LimitFlags;
  return ::SetInformationJobObject(job, ::JobObjectExtendedLimitInformation, &limits,
                                   sizeof(limits)) != FALSE;
}

bool AssignProcessToJobObject(Handle job, Handle process) {
  return ::AssignProcessToJobObject(job, process) != FALSE;
}

}  // namespace platform
