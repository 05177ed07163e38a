/*
 * Declares the command's options and runs the gateway from them. DeclareSocketcand binds the
 * options to a shared SocketcandOptions and returns a function that completes the device options
 * and calls RunSocketcand. That checks the options, opens and starts the device, starts the
 * gateway on it, and prints totals once Run returns. Each stage that fails ends the command with
 * an exit code of its own kind.
 */
#include "socketcand.h"

#include <CLI/CLI.hpp>
#include <cstdio>
#include <memory>

#include "commands.h"
#include "gateway.h"

namespace ternlink::cli {

namespace {

// The --beacon help text and the start message spell this port out as text, so change all three
// together.
constexpr uint16_t kBeaconPort = 42000;

}  // namespace

CommandRun DeclareSocketcand(CLI::App* command) {
    // The parser writes into these fields after this function has returned. Shared ownership, held
    // by the returned function, keeps them alive until the command runs.
    auto o = std::make_shared<SocketcandOptions>();
    auto finish = AddDeviceOptions(command, &o->device);
    command->add_option("--listen", o->listen, "Address and port clients connect to, ADDR:PORT (port 0: any free)")
        ->capture_default_str();
    command->add_flag("--beacon", o->beacon,
                      "Announce the gateway with a discovery beacon on UDP port 42000 every 3 s");
    command->add_option("--beacon-address", o->beaconAddress,
                        "Where the beacon goes (default: 127.255.255.255 when listening on loopback, else "
                        "255.255.255.255)");
    command
        ->add_option("--client-buffer", o->clientBuffer,
                     "Bytes of frames held for a client that does not read; frames beyond are dropped and counted")
        ->capture_default_str();
    command->footer(
        CommandFooter({"ternlink socketcand --host 192.168.1.10 --port 8000 --listen 0.0.0.0:29536 --beacon",
                       "ternlink socketcand --model 52 --mode server --local-port 8001"}));
    return [o, finish] {
        finish();
        return RunSocketcand(*o);
    };
}

int RunSocketcand(const SocketcandOptions& o) {
    socketcand::GatewayConfig config;
    // The options are checked before the device is opened, so a usage mistake is reported without
    // touching it.
    if (!net::ParseAddress(o.listen, &config.listen)) {
        return Fail("socketcand", kExitUsage, "--listen: '" + o.listen + "' is not ADDR:PORT with an IPv4 address");
    }
    config.beacon = o.beacon;
    config.beaconTo.port = kBeaconPort;
    config.beaconTo.ip = net::IsLoopback(config.listen.ip) ? net::LoopbackBroadcast() : net::LimitedBroadcast();
    if (!o.beaconAddress.empty() && !net::ParseIp(o.beaconAddress, &config.beaconTo.ip)) {
        return Fail("socketcand", kExitUsage, "--beacon-address: '" + o.beaconAddress + "' is not an IPv4 address");
    }
    if (o.clientBuffer < 1024) return Fail("socketcand", kExitUsage, "--client-buffer: at least 1024 bytes");
    config.clientBuffer = o.clientBuffer;

    int code = kExitOk;
    std::unique_ptr<Session> session = OpenOrFail("socketcand", o.device, &code);
    if (!session) return code;
    std::vector<uint8_t> channels;
    for (uint32_t ch = 0; ch < session->ChannelCount(); ++ch) channels.push_back(static_cast<uint8_t>(ch));
    if (!StartOrFail("socketcand", *session, channels, false, &code)) return code;

    // The gateway works on the session by reference. Declared after it, it is destroyed first, and
    // that order must stay.
    socketcand::Gateway gateway(*session, config);
    std::string error;
    if (!gateway.Start(&error)) return Fail("socketcand", kExitDevice, error);
    // The address comes from the gateway rather than from --listen, which may have asked for port
    // 0.
    std::fprintf(stderr, "ternlink socketcand: serving can0 to %s of %s on %s%s\n",
                 ChannelName(static_cast<uint8_t>(session->ChannelCount() - 1)).c_str(), session->Where().c_str(),
                 net::AddressText(gateway.Listening()).c_str(),
                 o.beacon ? (", beacon to " + net::IpText(config.beaconTo.ip) + ":42000").c_str() : "");
    gateway.Run();

    const socketcand::GatewayTotals& t = gateway.Totals();
    // uint64_t is unsigned long on some systems, and printf arguments are not converted to what
    // %llu expects.
    auto u = [](uint64_t v) { return static_cast<unsigned long long>(v); };
    std::fprintf(stderr,
                 "ternlink socketcand: %llu clients served, %llu frames forwarded, %llu CAN FD frames not forwarded "
                 "(the protocol has no form for them), %llu frames dropped for clients that did not read, %llu "
                 "frames sent, %llu bad inputs answered\n",
                 u(t.clients), u(t.forwarded), u(t.fdNotForwarded), u(t.dropped), u(t.sent), u(t.badInput));
    return kExitOk;
}

}  // namespace ternlink::cli
