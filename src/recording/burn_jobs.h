// The write jobs of a connection: reserving a writer and waiting for a disc
// (Reservation), writing a session once or several times over all fitting writers
// (BurnJob), copying a CD from a reader (CopyJob) and blanking a rewritable disc
// (BlankJob), with what they get from the connection (JobContext).
//
// A job holds a writer exactly while the writer's record names the job's thread as
// `owner`; every job clears that again when it ends, so a thread never finds a writer
// it no longer holds.
#pragma once

#include "recording/blank_job.h"
#include "recording/burn_job.h"
#include "recording/copy_job.h"
#include "recording/job_context.h"
#include "recording/job_rules.h"
#include "recording/reservation.h"
