// Placeholder until the job dispatcher lands: there is never a job.
#include "jobs/process_next_job.h"

namespace pbxlink {

int32_t ProcessNextJob(const DriverContext*) { return 0; }

}  // namespace pbxlink
