#pragma once

// The calendar arithmetic the hosts keep their clocks with, for the system above the platform.
#include "platform/host/calendar.h"
