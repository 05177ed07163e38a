// `ternlink web`: a page in the browser that watches, plots and drives one device.
// The tool opens the device, serves the page and its updates on --listen and counts
// everything itself; the page only draws what it is sent.
#pragma once

#include <string>

#include "session.h"

namespace ternlink::cli {

struct WebOptions {
    DeviceOptions device;
    std::string listen = "127.0.0.1:0";  // ADDR:PORT; port 0 takes a free one
    bool readOnly = false;               // no transmit of any kind
    bool open = false;                   // start the system browser on the page
    std::string urlFile;                 // where to write the page's address once it is served
};

// Serves the page until interrupted; the exit codes of the other commands.
int RunWeb(const WebOptions& options);

}  // namespace ternlink::cli
