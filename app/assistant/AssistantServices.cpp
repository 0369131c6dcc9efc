#include "AssistantServices.h"

namespace assistant {

Services& Services::shared()
{
    static Services services;
    return services;
}

} // namespace assistant
