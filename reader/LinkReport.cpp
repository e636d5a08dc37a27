#include "LinkReport.h"

LinkReport LastLinkFailure;
