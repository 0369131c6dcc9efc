#include "BriefingWindowController.h"

BriefingHistory BriefingHistory::store()
{
    return {};
}
