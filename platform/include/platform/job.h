// Job objects: a process and every process it starts, managed as one.
#pragma once

#include <cstdint>

#include "platform/handle.h"

namespace platform {

// JOBOBJECTINFOCLASS value of the extended limits.
inline constexpr std::uint32_t kJobObjectExtendedLimitInformation = 9;

// JOBOBJECT_BASIC_LIMIT_INFORMATION flag: when the last handle to the job
// is closed, every process in it is terminated.
inline constexpr std::uint32_t kJobObjectLimitKillOnJobClose = 0x00002000;

// JOBOBJECT_BASIC_LIMIT_INFORMATION and JOBOBJECT_EXTENDED_LIMIT_INFORMATION,
// trimmed to the field the system sets; on Windows every other field is
// zero.
struct JobObjectBasicLimitInformation {
  std::uint32_t LimitFlags = 0;
};
struct JobObjectExtendedLimitInformation {
  JobObjectBasicLimitInformation BasicLimitInformation;
};

// An unnamed job with default security; null on failure. Closed with
// CloseHandle.
Handle CreateJobObjectW();

// SetInformationJobObject with JobObjectExtendedLimitInformation.
bool SetInformationJobObject(Handle job, const JobObjectExtendedLimitInformation& information);

// Puts the process (a handle with PROCESS_SET_QUOTA and PROCESS_TERMINATE
// access, as one from CreateProcess has) into the job. The processes it
// starts from then on belong to the job too; a process created suspended
// and assigned before it resumes has no child outside the job.
bool AssignProcessToJobObject(Handle job, Handle process);

}  // namespace platform
