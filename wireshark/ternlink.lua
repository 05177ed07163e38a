-- Wireshark dissector for the TERNLINK device protocol, over TCP and UDP.
--
-- Every packet is a six-byte head (start byte 0x55, type, param, reserved, big-endian
-- payload length), the payload and an XOR check byte over everything before it. A
-- stream is cut into packets the way the library's receiver cuts it: bytes before a
-- start byte are skipped, a head that fails its type's length rule costs one byte, and
-- a packet whose check byte is wrong is dropped. TCP streams are reassembled, so a
-- packet split over segments and several packets in one segment both decode.
--
-- Install: copy this file into the personal Lua plugins folder (Help > About Wireshark >
-- Folders), or load it for one run with tshark -X lua_script:ternlink.lua.

local VERSION = "1.0.0"

if set_plugin_info then
    set_plugin_info({
        version = VERSION,
        description = "TERNLINK device protocol (CAN, CAN FD and LIN interface devices)",
    })
end

local bit = bit32 or bit

local proto = Proto("ternlink", "TERNLINK device protocol")

local START_BYTE = 0x55
local HEAD_SIZE = 6
local FRAME_OVERHEAD = 7
-- The receiver refuses a compressed payload that inflates to more than this.
local INFLATE_LIMIT = 800000

-- Head length rules, one per packet type.
local NON_EMPTY, ITEM_MULTIPLE, EXACT_ITEM, ANY_LENGTH = 1, 2, 3, 4

-- generated from facts/packet_types.txt by scripts/facts.py: packet types
local T_CAN, T_CANFD, T_AUTO_SEND, T_BUS_USAGE = 0x00, 0x01, 0x02, 0x03
local T_DEV_STATE, T_GPS, T_LIN, T_AUTH_REQ = 0x04, 0x05, 0x06, 0x40
local T_AUTH_RES, T_REQUEST, T_DEV_REQ, T_DEV_RES = 0x41, 0x50, 0x80, 0x81

-- The packet types: name, head rule and item size (0: the payload has no items).
local packet_types = {
    [T_CAN] = { name = "CAN", rule = NON_EMPTY, item = 24 },
    [T_CANFD] = { name = "CANFD", rule = NON_EMPTY, item = 80 },
    [T_AUTO_SEND] = { name = "AUTO_SEND", rule = ITEM_MULTIPLE, item = 88 },
    [T_BUS_USAGE] = { name = "BUS_USAGE", rule = ITEM_MULTIPLE, item = 24 },
    [T_DEV_STATE] = { name = "DEV_STATE", rule = NON_EMPTY, item = 0 },
    [T_GPS] = { name = "GPS", rule = ITEM_MULTIPLE, item = 32 },
    [T_LIN] = { name = "LIN", rule = NON_EMPTY, item = 24 },
    [T_AUTH_REQ] = { name = "AUTH_REQ", rule = EXACT_ITEM, item = 16 },
    [T_AUTH_RES] = { name = "AUTH_RES", rule = EXACT_ITEM, item = 16 },
    [T_REQUEST] = { name = "REQUEST", rule = ANY_LENGTH, item = 0 },
    [T_DEV_REQ] = { name = "DEV_REQ", rule = ANY_LENGTH, item = 0 },
    [T_DEV_RES] = { name = "DEV_RES", rule = ANY_LENGTH, item = 0 },
}
-- end of generated packet types

local type_names = {}
for code, info in pairs(packet_types) do type_names[code] = info.name end

local function head_is_valid(ptype, length)
    local info = packet_types[ptype]
    if info == nil then return false end
    if info.rule == NON_EMPTY then return length ~= 0 end
    if info.rule == ITEM_MULTIPLE then return length % info.item == 0 end
    if info.rule == EXACT_ITEM then return length == info.item end
    return true
end

-- Request commands, the command byte of a request packet.
local command_names = {
    [1] = "Device information",
    [2] = "State text",
    [3] = "Periodic send list",
    [4] = "Channel remain",
    [5] = "Channel command",
    [6] = "Configuration",
    [8] = "LIN channel remain",
    [12] = "Configuration (alternative form)",
    [15] = "UDS request",
    [16] = "UDS status",
    [17] = "UDS control",
}

-- generated from facts/device_errors.txt and facts/device_error_codes.txt by scripts/facts.py: device errors
-- Code 0xE1 by its bus-error detail: the channel error record and the error classes.
local bus_error_details = {
    [0x01] = { code = 0x04, detail = 0x00, channel = false, type = 1, sub = 1 },
    [0x02] = { code = 0x04, detail = 0xC0, channel = true, type = 1, sub = 2 },
    [0x04] = { code = 0x04, detail = 0xC8, channel = false, type = 1, sub = 3 },
    [0x08] = { code = 0x04, detail = 0x40, channel = false, type = 1, sub = 4 },
    [0x10] = { code = 0x04, detail = 0x80, channel = false, type = 1, sub = 5 },
    [0x20] = { code = 0x04, detail = 0xDC, channel = false, type = 1, sub = 6 },
    [0x40] = { code = 0x01, detail = 0x00, channel = false, type = 2, sub = 2 },
    [0x80] = { code = 0x01, detail = 0x00, channel = false, type = 2, sub = 2 },
}
-- The channel error record of the other codes that have one.
local error_code_records = {
    [0xE2] = { 0x02, 0x00 },
    [0xE3] = { 0x04, 0xD6 },
    [0xE4] = { 0x20, 0x00 },
    [0xE5] = { 0x04, 0xDC },
    [0xE6] = { 0x00, 0x00 },
    [0xFF] = { 0x04, 0xC0 },
}
local error_code_names = {
    [0xE1] = "Bus error",
    [0xE2] = "Bus error (E2)",
    [0xE3] = "Bus error (E3)",
    [0xE4] = "Bus off",
    [0xE5] = "Bus error (E5)",
    [0xE6] = "Controller error",
    [0xE7] = "Device error",
    [0xFF] = "Error (FF)",
}
-- end of generated device errors
-- generated from facts/errors.txt by scripts/facts.py: error names
local error_type_names = { [0] = "None", [1] = "Bus error", [2] = "Controller error", [3] = "Device error" }
local node_state_names = { [0] = "Not reported", [1] = "Error active", [2] = "Error warning", [3] = "Error passive", [4] = "Bus off" }
-- end of generated error names
local check_status_names = { [0] = "Bad", [1] = "Good" }

------------------------------------------------------------------------------------------
-- Fields
------------------------------------------------------------------------------------------
local f = {
    start = ProtoField.uint8("ternlink.start", "Start byte", base.HEX),
    type = ProtoField.uint8("ternlink.type", "Type", base.HEX, type_names),
    param = ProtoField.uint8("ternlink.param", "Param", base.HEX),
    compressed = ProtoField.bool("ternlink.compressed", "Compressed", 8, nil, 0x01),
    reserved = ProtoField.uint8("ternlink.reserved", "Reserved", base.HEX),
    length = ProtoField.uint16("ternlink.length", "Length", base.DEC),
    payload = ProtoField.bytes("ternlink.payload", "Payload"),
    check = ProtoField.uint8("ternlink.check", "Check byte", base.HEX),
    check_computed = ProtoField.uint8("ternlink.check.computed", "Computed check byte", base.HEX),
    check_status = ProtoField.uint8("ternlink.check.status", "Check byte status", base.DEC, check_status_names),
    items = ProtoField.uint32("ternlink.items", "Items", base.DEC),
    inflated_length = ProtoField.uint32("ternlink.inflated_length", "Inflated length", base.DEC),
    trailing = ProtoField.bytes("ternlink.trailing", "Trailing bytes"),
    garbage = ProtoField.bytes("ternlink.garbage", "Skipped bytes"),

    frame = ProtoField.none("ternlink.frame", "Frame"),
    frame_timestamp = ProtoField.uint64("ternlink.frame.timestamp", "Time stamp", base.DEC),
    frame_id = ProtoField.uint32("ternlink.frame.id", "Identifier", base.HEX),
    frame_flags = ProtoField.uint16("ternlink.frame.flags", "Flags", base.HEX),
    frame_tx_type = ProtoField.uint16("ternlink.frame.flags.tx_type", "Transmit type", base.DEC, nil, 0x0003),
    frame_echo = ProtoField.bool("ternlink.frame.flags.echo", "Echo", 16, nil, 0x0004),
    frame_echo_request = ProtoField.bool("ternlink.frame.flags.echo_request", "Echo request", 16, nil, 0x0008),
    frame_fd = ProtoField.bool("ternlink.frame.flags.fd", "CAN FD frame", 16, nil, 0x0010),
    frame_remote = ProtoField.bool("ternlink.frame.flags.remote", "Remote frame", 16, nil, 0x0020),
    frame_extended = ProtoField.bool("ternlink.frame.flags.extended", "Extended identifier", 16, nil, 0x0040),
    frame_error = ProtoField.bool("ternlink.frame.flags.error", "Error frame", 16, nil, 0x0080),
    frame_brs = ProtoField.bool("ternlink.frame.flags.brs", "Bit rate switch", 16, nil, 0x0100),
    frame_esi = ProtoField.bool("ternlink.frame.flags.esi", "Error state indicator", 16, nil, 0x0200),
    frame_delayed = ProtoField.bool("ternlink.frame.flags.delayed", "Delayed send", 16, nil, 0x0400),
    frame_unused = ProtoField.uint16("ternlink.frame.flags.unused", "Unused", base.HEX, nil, 0xF800),
    frame_channel = ProtoField.uint8("ternlink.frame.channel", "Channel", base.DEC),
    frame_len = ProtoField.uint8("ternlink.frame.len", "Length", base.DEC),
    frame_data = ProtoField.bytes("ternlink.frame.data", "Data"),

    error_code = ProtoField.uint8("ternlink.error.code", "Error code", base.HEX, error_code_names),
    error_detail = ProtoField.uint8("ternlink.error.detail", "Bus error detail", base.HEX),
    error_subcode = ProtoField.uint8("ternlink.error.subcode", "Sub-code", base.DEC),
    error_rx = ProtoField.uint8("ternlink.error.rx_count", "Receive error counter", base.DEC),
    error_tx = ProtoField.uint8("ternlink.error.tx_count", "Transmit error counter", base.DEC),
    error_type = ProtoField.uint8("ternlink.error.type", "Error type", base.DEC, error_type_names),
    error_subtype = ProtoField.uint8("ternlink.error.subtype", "Error sub-type", base.DEC),
    error_node_state = ProtoField.uint8("ternlink.error.node_state", "Node state", base.DEC, node_state_names),
    error_record_code = ProtoField.uint32("ternlink.error.record_code", "Channel error code", base.HEX),
    error_record_detail = ProtoField.uint8("ternlink.error.record_detail", "Channel error detail", base.HEX),

    autosend = ProtoField.none("ternlink.autosend", "Periodic send entry"),
    autosend_index = ProtoField.uint8("ternlink.autosend.index", "Index", base.DEC),
    autosend_enable = ProtoField.uint8("ternlink.autosend.enable", "Enable", base.DEC),
    autosend_interval = ProtoField.uint16("ternlink.autosend.interval_low", "Interval (low 16 bits)", base.DEC),
    autosend_reserved = ProtoField.uint16("ternlink.autosend.reserved", "Reserved", base.HEX),
    autosend_item_flags = ProtoField.uint16("ternlink.autosend.item_flags", "Item flags", base.HEX),

    bus = ProtoField.none("ternlink.bus_usage", "Bus usage"),
    bus_begin = ProtoField.uint64("ternlink.bus_usage.begin", "Period begin", base.DEC),
    bus_end = ProtoField.uint64("ternlink.bus_usage.end", "Period end", base.DEC),
    bus_channel = ProtoField.uint8("ternlink.bus_usage.channel", "Channel", base.DEC),
    bus_reserved = ProtoField.uint8("ternlink.bus_usage.reserved", "Reserved", base.HEX),
    bus_usage = ProtoField.uint16("ternlink.bus_usage.usage", "Bus usage", base.DEC),
    bus_frames = ProtoField.uint32("ternlink.bus_usage.frame_count", "Frame count", base.DEC),

    state_kind = ProtoField.uint8("ternlink.state.kind", "State kind", base.DEC),
    state_text = ProtoField.string("ternlink.state.text", "State text"),

    gps = ProtoField.none("ternlink.gps", "GPS fix"),
    gps_time_raw = ProtoField.uint64("ternlink.gps.time_raw", "Time word", base.HEX),
    gps_time_valid = ProtoField.bool("ternlink.gps.time_valid", "Time valid"),
    gps_time = ProtoField.absolute_time("ternlink.gps.time", "Time", base.UTC),
    gps_coord1_raw = ProtoField.uint32("ternlink.gps.coordinate1_raw", "Coordinate 1 word", base.HEX),
    gps_coord1 = ProtoField.double("ternlink.gps.coordinate1", "Coordinate 1 (degrees)"),
    gps_coord1_valid = ProtoField.bool("ternlink.gps.coordinate1_valid", "Coordinate 1 valid", 32, nil, 0x80000000),
    gps_coord2_raw = ProtoField.uint32("ternlink.gps.coordinate2_raw", "Coordinate 2 word", base.HEX),
    gps_coord2 = ProtoField.double("ternlink.gps.coordinate2", "Coordinate 2 (degrees)"),
    gps_coord2_valid = ProtoField.bool("ternlink.gps.coordinate2_valid", "Coordinate 2 valid", 32, nil, 0x80000000),
    gps_speed_raw = ProtoField.uint32("ternlink.gps.speed_raw", "Speed word", base.HEX),
    gps_speed = ProtoField.double("ternlink.gps.speed", "Speed"),
    gps_speed_valid = ProtoField.bool("ternlink.gps.speed_valid", "Speed valid", 32, nil, 0x80000000),
    gps_course_raw = ProtoField.uint32("ternlink.gps.course_raw", "Course word", base.HEX),
    gps_course = ProtoField.double("ternlink.gps.course", "Course"),
    gps_course_valid = ProtoField.bool("ternlink.gps.course_valid", "Course valid", 32, nil, 0x80000000),
    gps_height_raw = ProtoField.uint32("ternlink.gps.height_raw", "Height word", base.HEX),
    gps_height = ProtoField.double("ternlink.gps.height", "Height"),
    gps_height_valid = ProtoField.bool("ternlink.gps.height_valid", "Height valid", 32, nil, 0x80000000),
    gps_spare = ProtoField.uint32("ternlink.gps.spare", "Spare", base.HEX),

    lin = ProtoField.none("ternlink.lin", "LIN item"),
    lin_timestamp = ProtoField.uint64("ternlink.lin.timestamp", "Time stamp", base.DEC),
    lin_channel = ProtoField.uint8("ternlink.lin.channel", "Channel", base.DEC),
    lin_pid = ProtoField.uint8("ternlink.lin.pid", "PID", base.HEX),
    lin_flags = ProtoField.uint16("ternlink.lin.flags", "Flags", base.HEX),
    lin_direction = ProtoField.bool("ternlink.lin.flags.direction", "Direction", 16, nil, 0x0001),
    lin_error_report = ProtoField.bool("ternlink.lin.flags.error_report", "Error report", 16, nil, 0x0002),
    lin_error_bits = ProtoField.uint16("ternlink.lin.flags.error_bits", "Error bits", base.HEX, nil, 0x03FC),
    lin_publish = ProtoField.bool("ternlink.lin.flags.publish", "Publish entry", 16, nil, 0x0001),
    lin_header_request = ProtoField.bool("ternlink.lin.flags.header_request", "Header request", 16, nil, 0x0002),
    lin_checksum_mode = ProtoField.uint16("ternlink.lin.flags.checksum_mode", "Checksum mode", base.DEC, nil, 0x000C),
    lin_reserved = ProtoField.bytes("ternlink.lin.reserved", "Reserved"),
    lin_len = ProtoField.uint8("ternlink.lin.len", "Length", base.DEC),
    lin_data = ProtoField.bytes("ternlink.lin.data", "Data"),
    lin_checksum = ProtoField.uint8("ternlink.lin.checksum", "Checksum", base.HEX),

    auth_tag = ProtoField.uint8("ternlink.auth.tag", "Exchange tag", base.DEC),
    auth_block = ProtoField.bytes("ternlink.auth.block", "Block"),

    req_response = ProtoField.bool("ternlink.request.is_response", "Response", 8, nil, 0x01),
    req_seq = ProtoField.uint8("ternlink.request.seq", "Seq", base.DEC, nil, 0x0E),
    req_param_unused = ProtoField.uint8("ternlink.request.param_unused", "Unused", base.HEX, nil, 0xF0),
    req_tid = ProtoField.uint8("ternlink.request.tid", "Tid", base.DEC),
    req_command = ProtoField.uint8("ternlink.request.command", "Command", base.DEC, command_names),
    req_result = ProtoField.uint8("ternlink.request.result", "Result", base.DEC),
    req_body = ProtoField.bytes("ternlink.request.body", "Body"),
    req_text = ProtoField.string("ternlink.request.text", "Text"),
    req_data = ProtoField.bytes("ternlink.request.data", "Data after the text"),
    req_in = ProtoField.framenum("ternlink.request.request_in", "Request in", base.NONE, frametype.REQUEST),
    resp_in = ProtoField.framenum("ternlink.request.response_in", "Response in", base.NONE, frametype.RESPONSE),
    req_answered = ProtoField.uint8("ternlink.request.answered_command", "Answers command", base.DEC, command_names),

    dev_code = ProtoField.uint8("ternlink.dev.code", "Code", base.DEC, nil, 0x7F),
    dev_time = ProtoField.uint64("ternlink.dev.time", "Time value", base.DEC),
}

local field_list = {}
for _, field in pairs(f) do field_list[#field_list + 1] = field end
proto.fields = field_list

local e = {
    bad_check = ProtoExpert.new("ternlink.expert.bad_check", "Bad check byte: the receiver drops this packet",
        expert.group.CHECKSUM, expert.severity.ERROR),
    bad_head = ProtoExpert.new("ternlink.expert.bad_head", "Start byte with a bad head: skipped",
        expert.group.PROTOCOL, expert.severity.ERROR),
    beyond_data = ProtoExpert.new("ternlink.expert.length_beyond_data", "Length announces more bytes than the data holds",
        expert.group.MALFORMED, expert.severity.ERROR),
    inflate_failed = ProtoExpert.new("ternlink.expert.inflate_failed", "Compressed payload does not inflate",
        expert.group.UNDECODED, expert.severity.ERROR),
    inflate_limit = ProtoExpert.new("ternlink.expert.inflate_limit", "Inflated payload exceeds 800000 bytes: the receiver refuses it",
        expert.group.PROTOCOL, expert.severity.ERROR),
    garbage = ProtoExpert.new("ternlink.expert.garbage", "Bytes before a start byte: skipped",
        expert.group.PROTOCOL, expert.severity.WARN),
    trailing = ProtoExpert.new("ternlink.expert.trailing", "Bytes after the last whole item: ignored",
        expert.group.PROTOCOL, expert.severity.WARN),
    short_payload = ProtoExpert.new("ternlink.expert.short_payload", "Payload shorter than its fields",
        expert.group.MALFORMED, expert.severity.ERROR),
    unexpected_length = ProtoExpert.new("ternlink.expert.unexpected_length", "Payload length not the one this code carries",
        expert.group.PROTOCOL, expert.severity.WARN),
    unknown_code = ProtoExpert.new("ternlink.expert.unknown_code", "Code not defined: the receiver refuses it",
        expert.group.PROTOCOL, expert.severity.WARN),
    error_frame = ProtoExpert.new("ternlink.expert.error_frame", "CAN error frame",
        expert.group.RESPONSE_CODE, expert.severity.NOTE),
    no_request = ProtoExpert.new("ternlink.expert.unmatched_response", "Response without a request in this capture",
        expert.group.SEQUENCE, expert.severity.NOTE),
}
proto.experts = { e.bad_check, e.bad_head, e.beyond_data, e.inflate_failed, e.inflate_limit, e.garbage,
    e.trailing, e.short_payload, e.unexpected_length, e.unknown_code, e.error_frame, e.no_request }

------------------------------------------------------------------------------------------
-- Preferences
------------------------------------------------------------------------------------------
local DEFAULT_PORTS = "4001,8000,8080"
proto.prefs.tcp_ports = Pref.range("TCP ports", DEFAULT_PORTS, "TCP ports decoded as this protocol", 65535)
proto.prefs.udp_ports = Pref.range("UDP ports", DEFAULT_PORTS, "UDP ports decoded as this protocol", 65535)
proto.prefs.heuristic = Pref.bool("Detect on other ports", true,
    "Recognise the protocol on any TCP or UDP port by its start byte, head and check byte")
proto.prefs.can_handoff = Pref.bool("Hand frames to the CAN dissectors", true,
    "Show every CAN and CAN FD frame item through the CAN and CAN FD dissectors as well, so CAN filters work")
proto.prefs.lin_handoff = Pref.bool("Hand LIN frames to the LIN dissector", true,
    "Show every LIN data item a device reports through the LIN dissector as well")

local tcp_table = DissectorTable.get("tcp.port")
local udp_table = DissectorTable.get("udp.port")
local registered_tcp, registered_udp = "", ""

local function register_ports()
    if registered_tcp ~= "" then tcp_table:remove(registered_tcp, proto) end
    if registered_udp ~= "" then udp_table:remove(registered_udp, proto) end
    registered_tcp = tostring(proto.prefs.tcp_ports)
    registered_udp = tostring(proto.prefs.udp_ports)
    if registered_tcp ~= "" then tcp_table:add(registered_tcp, proto) end
    if registered_udp ~= "" then udp_table:add(registered_udp, proto) end
end

function proto.prefs_changed()
    register_ports()
end

------------------------------------------------------------------------------------------
-- Helpers
------------------------------------------------------------------------------------------
local can_dissector = Dissector.get("can-hostendian")
local canfd_dissector = Dissector.get("canfd")
local lin_dissector = Dissector.get("lin")
local json_dissector = Dissector.get("json")

-- XOR of count bytes of tvb from offset.
local function xor_of(tvb, offset, count)
    local bytes = tvb:bytes(offset, count)
    local x = 0
    for i = 0, count - 1 do x = bit.bxor(x, bytes:get_index(i)) end
    return x
end

-- Offset of the next start byte at or after from, or nil.
local function next_start(tvb, from)
    local n = tvb:len()
    for i = from, n - 1 do
        if tvb(i, 1):uint() == START_BYTE then return i end
    end
    return nil
end

-- True when a whole packet with a valid head and a matching check byte starts at offset.
local function whole_packet_at(tvb, offset)
    local avail = tvb:len() - offset
    if avail < FRAME_OVERHEAD or tvb(offset, 1):uint() ~= START_BYTE then return false end
    local length = tvb(offset + 4, 2):uint()
    if not head_is_valid(tvb(offset + 1, 1):uint(), length) then return false end
    local total = length + FRAME_OVERHEAD
    if total > avail then return false end
    return xor_of(tvb, offset, total - 1) == tvb(offset + total - 1, 1):uint()
end

-- Runs another dissector on bytes of our own making; its columns are put back after it
-- ran, so the packet list keeps showing this protocol.
local function call_keeping_columns(dissector, tvb, pinfo, tree)
    local protocol_col = tostring(pinfo.cols.protocol)
    local info_col = tostring(pinfo.cols.info)
    pcall(function() dissector:call(tvb, pinfo, tree) end)
    pinfo.cols.protocol = protocol_col
    pinfo.cols.info = info_col
end

local function pad_bytes(bytes, size)
    if bytes:len() < size then
        local padded = ByteArray.new()
        padded:append(bytes)
        padded:set_size(size)
        return padded
    end
    return bytes
end

------------------------------------------------------------------------------------------
-- Frame items (CAN and CAN FD) and their error payloads
------------------------------------------------------------------------------------------

-- The channel error record the library files for an error item: code and detail.
local function error_record(code, detail, channel)
    if code == 0xE1 then
        local row = bus_error_details[detail]
        if row == nil then return 0x10, 0 end
        if row.channel then return row.code, bit.bor(row.detail, bit.band(channel, 0x1F)) end
        return row.code, row.detail
    end
    local fixed = error_code_records[code]
    if fixed then return fixed[1], fixed[2] end
    return code, 0
end

local function node_state(tx, rx)
    if tx <= 127 and rx <= 127 then
        if tx > 96 or rx > 96 then return 2 end
        return 1
    end
    if tx >= 255 or rx >= 255 then return 4 end
    return 3
end

-- The error type, sub-type and node state the library reports for an error item.
local function error_classes(code, detail, sub, rx, tx)
    if code == 0xE1 then
        local state = node_state(tx, rx)
        local row = bus_error_details[detail]
        if row then return row.type, row.sub, state end
        return 0, 8, state
    end
    if code == 0xE2 or code == 0xE3 or code == 0xE4 then return 1, 8, 0 end
    if code == 0xE5 then return 1, 6, 0 end
    if code == 0xE6 then
        local subtypes = { [1] = 1, [2] = 2, [3] = 3, [4] = 4, [5] = 4 }
        return 2, subtypes[sub] or 0, 0
    end
    if code == 0xE7 then
        local subtypes = { [1] = 1, [2] = 2 }
        return 3, subtypes[sub] or 0, 0
    end
    return 0, 0, 0
end

local function dissect_error_payload(tvb, offset, channel, len, tree)
    -- Only the first len data bytes count; the others read as 0.
    local bytes = {}
    for i = 0, 4 do
        bytes[i] = (i < len) and tvb(offset + i, 1):uint() or 0
    end
    local fields = { f.error_code, f.error_detail, f.error_subcode, f.error_rx, f.error_tx }
    for i = 0, 4 do
        if i < len then tree:add(fields[i + 1], tvb(offset + i, 1)) end
    end
    local code, detail, sub, rx, tx = bytes[0], bytes[1], bytes[2], bytes[3], bytes[4]
    local etype, esub, state = error_classes(code, detail, sub, rx, tx)
    tree:add(f.error_type, etype):set_generated()
    tree:add(f.error_subtype, esub):set_generated()
    tree:add(f.error_node_state, state):set_generated()
    local rcode, rdetail = error_record(code, detail, channel)
    tree:add(f.error_record_code, rcode):set_generated()
    tree:add(f.error_record_detail, rdetail):set_generated()
    local name = error_code_names[code] or string.format("code 0x%02X", code)
    return name
end

-- The item as the CAN or CAN FD dissector reads it: a Linux CAN frame in host order.
local function socketcan_bytes(id, flags, len, data, fd)
    local can_id = bit.band(id, 0x1FFFFFFF)
    if bit.band(flags, 0x0040) ~= 0 then can_id = bit.bor(can_id, 0x80000000) end
    if bit.band(flags, 0x0020) ~= 0 then can_id = bit.bor(can_id, 0x40000000) end
    local out = ByteArray.new(Struct.pack("=I4", can_id), true)
    if fd then
        local fd_flags = 0
        if bit.band(flags, 0x0100) ~= 0 then fd_flags = bit.bor(fd_flags, 0x01) end
        if bit.band(flags, 0x0200) ~= 0 then fd_flags = bit.bor(fd_flags, 0x02) end
        out:append(ByteArray.new(string.format("%02x %02x 00 00", len, fd_flags)))
        if len > 0 then out:append(data:subset(0, len)) end
    else
        out:append(ByteArray.new(string.format("%02x 00 00 00", len)))
        out:append(data:subset(0, 8))
    end
    return out
end

-- One frame item of item_size (24 or 80) bytes at offset; returns a short summary.
local function dissect_frame_item(tvb, offset, item_size, number, pinfo, tree, handoff)
    local flags = tvb(offset + 12, 2):uint()
    local channel = tvb(offset + 14, 1):uint()
    local len = tvb(offset + 15, 1):uint()
    local id = tvb(offset + 8, 4):uint()
    local is_error = bit.band(flags, 0x0080) ~= 0
    local is_fd = bit.band(flags, 0x0010) ~= 0
    local data_size = item_size - 16

    local item = tree:add(f.frame, tvb(offset, item_size))
    item:add(f.frame_timestamp, tvb(offset, 8))
    item:add(f.frame_id, tvb(offset + 8, 4))
    local flags_item = item:add(f.frame_flags, tvb(offset + 12, 2))
    for _, bit_field in ipairs({ f.frame_tx_type, f.frame_echo, f.frame_echo_request, f.frame_fd, f.frame_remote,
        f.frame_extended, f.frame_error, f.frame_brs, f.frame_esi, f.frame_delayed, f.frame_unused }) do
        flags_item:add(bit_field, tvb(offset + 12, 2))
    end
    item:add(f.frame_channel, tvb(offset + 14, 1))
    item:add(f.frame_len, tvb(offset + 15, 1))
    local shown = math.min(len, data_size)
    if shown > 0 then item:add(f.frame_data, tvb(offset + 16, shown)) end

    local summary
    if is_error then
        local name = dissect_error_payload(tvb, offset + 16, channel, math.min(len, data_size), item)
        item:add_proto_expert_info(e.error_frame)
        summary = string.format("ch%d error: %s", channel, name)
    else
        summary = string.format("ch%d id 0x%X len %d", channel, id, len)
        if handoff and proto.prefs.can_handoff then
            local data = tvb(offset + 16, data_size):bytes()
            local wanted = is_fd and math.min(len, 64) or 8
            data = pad_bytes(data, math.max(wanted, 8))
            local bytes = socketcan_bytes(id, flags, is_fd and math.min(len, 64) or len, data, is_fd)
            local name = string.format("CAN frame %d", number)
            call_keeping_columns(is_fd and canfd_dissector or can_dissector, bytes:tvb(name), pinfo, item)
        end
    end
    item:append_text(string.format(" %d: %s", number, summary))
    return summary, is_error
end

-- Frame items of a CAN or CAN FD payload, either the payload itself or its inflated form.
local function dissect_frame_items(items_tvb, item_size, pinfo, tree, info, handoff)
    local count = math.floor(items_tvb:len() / item_size)
    tree:add(f.items, count):set_generated()
    local errors = 0
    local first
    for i = 0, count - 1 do
        local summary, is_error = dissect_frame_item(items_tvb, i * item_size, item_size, i + 1, pinfo, tree, handoff)
        if is_error then errors = errors + 1 end
        first = first or summary
    end
    local rest = items_tvb:len() - count * item_size
    if rest > 0 then
        tree:add(f.trailing, items_tvb(count * item_size, rest)):add_proto_expert_info(e.trailing)
    end
    if count == 1 then
        info[#info + 1] = first
    elseif count > 1 then
        info[#info + 1] = string.format("%d frames%s, first %s", count,
            errors > 0 and string.format(" (%d errors)", errors) or "", first)
    end
end

local function dissect_frames(tvb, offset, length, param, item_size, pinfo, tree, info, handoff)
    local payload = tvb(offset, length)
    if bit.band(param, 0x01) == 0 then
        dissect_frame_items(payload:tvb(), item_size, pinfo, tree, info, handoff)
        return
    end
    info[#info + 1] = "compressed"
    local inflated = payload:uncompress("Inflated payload")
    if inflated == nil or inflated:len() == 0 then
        tree:add(f.payload, payload):add_proto_expert_info(e.inflate_failed)
        info[#info + 1] = "inflate failed"
        return
    end
    local length_item = tree:add(f.inflated_length, inflated:len())
    length_item:set_generated()
    if inflated:len() > INFLATE_LIMIT then
        length_item:add_proto_expert_info(e.inflate_limit)
    end
    dissect_frame_items(inflated, item_size, pinfo, tree, info, handoff)
end

------------------------------------------------------------------------------------------
-- Other payloads
------------------------------------------------------------------------------------------
local function dissect_auto_send(tvb, offset, length, pinfo, tree, info)
    local count = math.floor(length / 88)
    tree:add(f.items, count):set_generated()
    for i = 0, count - 1 do
        local o = offset + i * 88
        local entry = tree:add(f.autosend, tvb(o, 88))
        entry:add(f.autosend_index, tvb(o, 1))
        entry:add(f.autosend_enable, tvb(o + 1, 1))
        entry:add(f.autosend_interval, tvb(o + 2, 2))
        entry:add(f.autosend_reserved, tvb(o + 4, 2))
        entry:add(f.autosend_item_flags, tvb(o + 6, 2))
        local summary = dissect_frame_item(tvb, o + 8, 80, 1, pinfo, entry, false)
        entry:append_text(string.format(" %d: %s", tvb(o, 1):uint(), summary))
    end
    info[#info + 1] = string.format("%d entries", count)
end

local function dissect_bus_usage(tvb, offset, length, tree, info)
    local count = math.floor(length / 24)
    for i = 0, count - 1 do
        local o = offset + i * 24
        local item = tree:add(f.bus, tvb(o, 24))
        item:add(f.bus_begin, tvb(o, 8))
        item:add(f.bus_end, tvb(o + 8, 8))
        item:add(f.bus_channel, tvb(o + 16, 1))
        item:add(f.bus_reserved, tvb(o + 17, 1))
        item:add(f.bus_usage, tvb(o + 18, 2))
        item:add(f.bus_frames, tvb(o + 20, 4))
        local summary = string.format("ch%d usage %d frames %d", tvb(o + 16, 1):uint(), tvb(o + 18, 2):uint(),
            tvb(o + 20, 4):uint())
        item:append_text(": " .. summary)
        info[#info + 1] = summary
    end
    if count ~= 1 then
        -- The receiver takes exactly one report per packet.
        tree:add_proto_expert_info(e.unexpected_length, string.format("%d reports; the receiver takes only a packet of one", count))
    end
end

-- A GPS word: the raw word with its valid bit, and the value it carries.
local function gps_value(tree, raw_field, value_field, valid_field, range, value)
    local sub = tree:add(raw_field, range)
    sub:add(valid_field, range)
    tree:add(value_field, range, value):set_generated()
end

local function dissect_gps(tvb, offset, length, tree, info)
    local count = math.floor(length / 32)
    for i = 0, count - 1 do
        local o = offset + i * 32
        local item = tree:add(f.gps, tvb(o, 32))
        local time_word = tvb(o, 8):uint64()
        local valid = time_word:higher() >= 0x80000000
        item:add(f.gps_time_raw, tvb(o, 8))
        item:add(f.gps_time_valid, tvb(o, 8), valid):set_generated()
        if valid then
            local micros = UInt64.new(time_word:lower(), bit.band(time_word:higher(), 0x00FFFFFF))
            local seconds = (micros / 1000000):tonumber()
            local nanos = (micros % 1000000):tonumber() * 1000
            item:add(f.gps_time, tvb(o, 8), NSTime.new(seconds, nanos)):set_generated()
        end
        local function coordinate(word)
            local v = bit.band(word, 0x0FFFFFFF) / 1000000
            if bit.band(word, 0x40000000) ~= 0 then v = -v end
            return v
        end
        gps_value(item, f.gps_coord1_raw, f.gps_coord1, f.gps_coord1_valid, tvb(o + 8, 4), coordinate(tvb(o + 8, 4):uint()))
        gps_value(item, f.gps_coord2_raw, f.gps_coord2, f.gps_coord2_valid, tvb(o + 12, 4), coordinate(tvb(o + 12, 4):uint()))
        gps_value(item, f.gps_speed_raw, f.gps_speed, f.gps_speed_valid, tvb(o + 16, 4),
            bit.band(tvb(o + 16, 4):uint(), 0xFFFF) * 0.1)
        gps_value(item, f.gps_course_raw, f.gps_course, f.gps_course_valid, tvb(o + 20, 4),
            bit.band(tvb(o + 20, 4):uint(), 0x7FFFFFFF) / 1000000)
        gps_value(item, f.gps_height_raw, f.gps_height, f.gps_height_valid, tvb(o + 24, 4),
            bit.band(tvb(o + 24, 4):uint(), 0xFFFF) - 1000)
        item:add(f.gps_spare, tvb(o + 28, 4))
    end
    info[#info + 1] = string.format("%d fixes", count)
end

-- A LIN item. Items a device reports carry its time stamp or checksum; the items the
-- library sends (header requests, publish and subscribe entries) carry neither, and
-- their flag bits mean other things.
local function dissect_lin(tvb, offset, length, pinfo, tree, info, handoff)
    local count = math.floor(length / 24)
    tree:add(f.items, count):set_generated()
    for i = 0, count - 1 do
        local o = offset + i * 24
        local flags = tvb(o + 10, 2):uint()
        local len = tvb(o + 14, 1):uint()
        local from_device = tvb(o, 8):uint64() ~= UInt64.new(0) or tvb(o + 23, 1):uint() ~= 0
        local item = tree:add(f.lin, tvb(o, 24))
        item:add(f.lin_timestamp, tvb(o, 8))
        item:add(f.lin_channel, tvb(o + 8, 1))
        item:add(f.lin_pid, tvb(o + 9, 1))
        local flags_item = item:add(f.lin_flags, tvb(o + 10, 2))
        local kind
        if from_device then
            flags_item:add(f.lin_direction, tvb(o + 10, 2))
            flags_item:add(f.lin_error_report, tvb(o + 10, 2))
            if bit.band(flags, 0x0002) ~= 0 then
                flags_item:add(f.lin_error_bits, tvb(o + 10, 2))
                kind = "error report"
            else
                kind = "frame"
            end
        else
            flags_item:add(f.lin_publish, tvb(o + 10, 2))
            flags_item:add(f.lin_header_request, tvb(o + 10, 2))
            flags_item:add(f.lin_checksum_mode, tvb(o + 10, 2))
            if bit.band(flags, 0x0002) ~= 0 then
                kind = "header request"
            elseif bit.band(flags, 0x0001) ~= 0 then
                kind = "publish entry"
            else
                kind = "subscribe entry"
            end
        end
        item:add(f.lin_reserved, tvb(o + 12, 2))
        item:add(f.lin_len, tvb(o + 14, 1))
        local shown = math.min(len, 8)
        if shown > 0 then item:add(f.lin_data, tvb(o + 15, shown)) end
        item:add(f.lin_checksum, tvb(o + 23, 1))
        local summary = string.format("ch%d %s pid 0x%02X", tvb(o + 8, 1):uint(), kind, tvb(o + 9, 1):uint())
        item:append_text(string.format(" %d: %s", i + 1, summary))
        if from_device and kind == "frame" and len >= 1 and len <= 8 and handoff and proto.prefs.lin_handoff then
            local bytes = ByteArray.new(string.format("01 00 00 00 %02x %02x %02x 00", len * 16,
                tvb(o + 9, 1):uint(), tvb(o + 23, 1):uint()))
            bytes:append(tvb(o + 15, len):bytes())
            call_keeping_columns(lin_dissector, bytes:tvb(string.format("LIN frame %d", i + 1)), pinfo, item)
        end
        if i == 0 then info[#info + 1] = summary end
    end
    if count > 1 then info[#info + 1] = string.format("%d items", count) end
    local rest = length - count * 24
    if rest > 0 then tree:add(f.trailing, tvb(offset + count * 24, rest)):add_proto_expert_info(e.trailing) end
end

-- Requests and responses are paired by (seq, tid) within one conversation; the table
-- is filled on the first pass, in capture order.
local open_requests = {}
local pairings = {}

local function conversation_key(pinfo)
    local a = tostring(pinfo.src) .. ":" .. tostring(pinfo.src_port)
    local b = tostring(pinfo.dst) .. ":" .. tostring(pinfo.dst_port)
    if a < b then return a .. "|" .. b end
    return b .. "|" .. a
end

function proto.init()
    open_requests = {}
    pairings = {}
end

local function dissect_body(tvb, offset, length, pinfo, tree, info)
    if length <= 0 then return end
    local body = tvb(offset, length)
    local body_item = tree:add(f.req_body, body)
    -- The body is text up to its first zero byte, sometimes followed by raw data.
    local text_len = length
    for i = 0, length - 1 do
        if tvb(offset + i, 1):uint() == 0 then
            text_len = i
            break
        end
    end
    if text_len > 0 then
        local text = tvb(offset, text_len)
        body_item:add(f.req_text, text)
        local first = text:string():match("^%s*(.)")
        if (first == "{" or first == "[") and json_dissector then
            call_keeping_columns(json_dissector, text:tvb(), pinfo, body_item)
        end
    end
    local after = text_len + 1
    if after < length then body_item:add(f.req_data, tvb(offset + after, length - after)) end
end

local function dissect_request(tvb, offset, length, param, param_item, pinfo, tree, info, key)
    local param_range = tvb(offset - 4, 1)
    param_item:add(f.req_response, param_range)
    param_item:add(f.req_seq, param_range)
    param_item:add(f.req_param_unused, param_range)
    local is_response = bit.band(param, 0x01) ~= 0
    local seq = bit.band(bit.rshift(param, 1), 0x07)
    if length < 2 then
        tree:add_proto_expert_info(e.short_payload, "A request or response needs its tid and command bytes")
        info[#info + 1] = is_response and "response (too short)" or "request (too short)"
        return
    end
    local tid = tvb(offset, 1):uint()
    tree:add(f.req_tid, tvb(offset, 1))
    local code = tvb(offset + 1, 1):uint()
    local pair_key = conversation_key(pinfo) .. "/" .. seq .. "/" .. tid
    if is_response then
        tree:add(f.req_result, tvb(offset + 1, 1))
        if not pinfo.visited then
            pairings[key] = open_requests[pair_key]
            if open_requests[pair_key] then
                open_requests[pair_key].response_frame = pinfo.number
                open_requests[pair_key] = nil
            end
        end
        local request = pairings[key]
        if request then
            tree:add(f.req_in, request.frame):set_generated()
            tree:add(f.req_answered, request.command):set_generated()
            info[#info + 1] = string.format("response seq %d tid %d result %d to %s", seq, tid, code,
                command_names[request.command] or ("command " .. request.command))
        else
            tree:add_proto_expert_info(e.no_request)
            info[#info + 1] = string.format("response seq %d tid %d result %d", seq, tid, code)
        end
    else
        tree:add(f.req_command, tvb(offset + 1, 1))
        if not pinfo.visited then
            local request = { frame = pinfo.number, command = code }
            open_requests[pair_key] = request
            pairings[key] = request
        end
        local request = pairings[key]
        if request and request.response_frame then
            tree:add(f.resp_in, request.response_frame):set_generated()
        end
        info[#info + 1] = string.format("request seq %d tid %d %s", seq, tid,
            command_names[code] or ("command " .. code))
    end
    dissect_body(tvb, offset + 2, length - 2, pinfo, tree, info)
end

local function dissect_dev(tvb, offset, length, param, param_item, ptype, tree, info)
    local code_item = param_item:add(f.dev_code, tvb(offset - 4, 1))
    local code = bit.band(param, 0x7F)
    if code ~= 0 then code_item:add_proto_expert_info(e.unknown_code) end
    if ptype == T_DEV_REQ then
        info[#info + 1] = string.format("keep-alive request code %d", code)
        if length == 8 then
            tree:add(f.dev_time, tvb(offset, 8))
        elseif code == 0 then
            tree:add_proto_expert_info(e.unexpected_length, "A keep-alive request carries 8 bytes")
        end
    else
        info[#info + 1] = string.format("keep-alive response code %d", code)
        if length ~= 0 and code == 0 then
            tree:add_proto_expert_info(e.unexpected_length, "A keep-alive response carries no payload")
        end
    end
    if length > 0 and not (ptype == T_DEV_REQ and length == 8) then tree:add(f.payload, tvb(offset, length)) end
end

------------------------------------------------------------------------------------------
-- One packet, and the stream
------------------------------------------------------------------------------------------

-- Dissects the packet at offset whose whole announced size (or, when truncated, what
-- is there of it) is in tvb. Returns its summary for the Info column.
local function dissect_packet(tvb, offset, pinfo, root, truncated, number)
    local ptype = tvb(offset + 1, 1):uint()
    local param = tvb(offset + 2, 1):uint()
    local length = tvb(offset + 4, 2):uint()
    local total = length + FRAME_OVERHEAD
    local size = truncated and (tvb:len() - offset) or total
    local name = type_names[ptype]
    local tree = root:add(proto, tvb(offset, size))
    tree:append_text(", " .. name)

    tree:add(f.start, tvb(offset, 1))
    tree:add(f.type, tvb(offset + 1, 1))
    local param_item = tree:add(f.param, tvb(offset + 2, 1))
    if ptype == T_CAN or ptype == T_CANFD then param_item:add(f.compressed, tvb(offset + 2, 1)) end
    tree:add(f.reserved, tvb(offset + 3, 1))
    local length_item = tree:add(f.length, tvb(offset + 4, 2))

    local info = { name }
    if truncated then
        length_item:add_proto_expert_info(e.beyond_data,
            string.format("Length %d announces %d bytes; %d are there", length, total, size))
        if size > HEAD_SIZE then tree:add(f.payload, tvb(offset + HEAD_SIZE, size - HEAD_SIZE)) end
        info[#info + 1] = "truncated"
        return table.concat(info, " ")
    end

    local check = tvb(offset + total - 1, 1):uint()
    local computed = xor_of(tvb, offset, total - 1)
    local good = check == computed

    -- Frames of a packet the receiver drops are not handed to the CAN and LIN
    -- dissectors, so their filters show only what an application can receive.
    local o = offset + HEAD_SIZE
    local key = pinfo.number .. "/" .. number
    if ptype == T_CAN or ptype == T_CANFD then
        dissect_frames(tvb, o, length, param, packet_types[ptype].item, pinfo, tree, info, good)
    elseif ptype == T_AUTO_SEND then
        dissect_auto_send(tvb, o, length, pinfo, tree, info)
    elseif ptype == T_BUS_USAGE then
        dissect_bus_usage(tvb, o, length, tree, info)
    elseif ptype == T_DEV_STATE then
        tree:add(f.state_kind, tvb(offset + 2, 1))
        tree:add(f.state_text, tvb(o, length))
        info[#info + 1] = string.format("kind %d", param)
    elseif ptype == T_GPS then
        dissect_gps(tvb, o, length, tree, info)
    elseif ptype == T_LIN then
        dissect_lin(tvb, o, length, pinfo, tree, info, good)
    elseif ptype == T_AUTH_REQ or ptype == T_AUTH_RES then
        tree:add(f.auth_tag, tvb(offset + 2, 1))
        tree:add(f.auth_block, tvb(o, length))
        info[#info + 1] = string.format("tag %d", param)
    elseif ptype == T_REQUEST then
        dissect_request(tvb, o, length, param, param_item, pinfo, tree, info, key)
    elseif ptype == T_DEV_REQ or ptype == T_DEV_RES then
        dissect_dev(tvb, o, length, param, param_item, ptype, tree, info)
    end

    local check_item = tree:add(f.check, tvb(offset + total - 1, 1))
    check_item:add(f.check_computed, computed):set_generated()
    check_item:add(f.check_status, good and 1 or 0):set_generated()
    if not good then
        check_item:add_proto_expert_info(e.bad_check,
            string.format("Bad check byte 0x%02X, computed 0x%02X: the receiver drops this packet", check, computed))
        info[#info + 1] = "[bad check byte]"
    end
    return table.concat(info, " ")
end

local function add_skipped(tvb, offset, count, root, expert_field, text)
    local item = root:add(proto, tvb(offset, count))
    item:append_text(", skipped bytes")
    local bytes_item = item:add(f.garbage, tvb(offset, count))
    if text then
        bytes_item:add_proto_expert_info(expert_field, text)
    else
        bytes_item:add_proto_expert_info(expert_field)
    end
end

-- Cuts tvb into packets. Returns the bytes consumed; on TCP it asks for more data when
-- a packet continues in a later segment.
local function dissect_stream(tvb, pinfo, root, is_tcp)
    local n = tvb:len()
    local offset = 0
    local summaries = {}
    local number = 0
    local can_desegment = is_tcp and pinfo.can_desegment > 0

    pinfo.cols.protocol = "TERNLINK"

    local function finish()
        if #summaries > 0 then pinfo.cols.info = table.concat(summaries, "; ") end
    end

    while offset < n do
        if tvb(offset, 1):uint() ~= START_BYTE then
            local nxt = next_start(tvb, offset + 1) or n
            add_skipped(tvb, offset, nxt - offset, root, e.garbage)
            summaries[#summaries + 1] = string.format("%d skipped bytes", nxt - offset)
            offset = nxt
        else
            local avail = n - offset
            if avail < FRAME_OVERHEAD then
                if can_desegment then
                    pinfo.desegment_offset = offset
                    pinfo.desegment_len = DESEGMENT_ONE_MORE_SEGMENT
                    finish()
                    return n
                end
                local item = root:add(proto, tvb(offset, avail))
                item:append_text(", truncated head")
                item:add_proto_expert_info(e.beyond_data, "Fewer than 7 bytes after the start byte")
                summaries[#summaries + 1] = "truncated head"
                offset = n
            else
                local ptype = tvb(offset + 1, 1):uint()
                local length = tvb(offset + 4, 2):uint()
                if not head_is_valid(ptype, length) then
                    local nxt = next_start(tvb, offset + 1) or n
                    add_skipped(tvb, offset, nxt - offset, root, e.bad_head,
                        string.format("Bad head: type 0x%02X with length %d", ptype, length))
                    summaries[#summaries + 1] = "bad head"
                    offset = nxt
                else
                    local total = length + FRAME_OVERHEAD
                    if total > avail then
                        if can_desegment then
                            pinfo.desegment_offset = offset
                            pinfo.desegment_len = total - avail
                            finish()
                            return n
                        end
                        number = number + 1
                        summaries[#summaries + 1] = dissect_packet(tvb, offset, pinfo, root, true, number)
                        offset = n
                    elseif xor_of(tvb, offset, total - 1) ~= tvb(offset + total - 1, 1):uint() then
                        -- The receiver drops one byte and looks again, so a whole packet
                        -- that starts inside this one is still found.
                        local inner
                        local probe = next_start(tvb, offset + 1)
                        while probe and probe < offset + total do
                            if whole_packet_at(tvb, probe) then
                                inner = probe
                                break
                            end
                            probe = next_start(tvb, probe + 1)
                        end
                        number = number + 1
                        if inner then
                            local item = root:add(proto, tvb(offset, inner - offset))
                            item:append_text(", damaged packet")
                            item:add(f.garbage, tvb(offset, inner - offset)):add_proto_expert_info(e.bad_check,
                                "Packet with a bad check byte; a packet starts inside it")
                            summaries[#summaries + 1] = "damaged packet"
                            offset = inner
                        else
                            summaries[#summaries + 1] = dissect_packet(tvb, offset, pinfo, root, false, number)
                            offset = offset + total
                        end
                    else
                        number = number + 1
                        summaries[#summaries + 1] = dissect_packet(tvb, offset, pinfo, root, false, number)
                        offset = offset + total
                    end
                end
            end
        end
    end
    finish()
    return n
end

function proto.dissector(tvb, pinfo, root)
    if tvb:len() == 0 then return 0 end
    local is_tcp = pinfo.port_type == 2
    return dissect_stream(tvb, pinfo, root, is_tcp)
end

-- Heuristic: the data begins with a whole packet whose head and check byte are right.
local function heuristic(is_tcp)
    return function(tvb, pinfo, root)
        if not proto.prefs.heuristic then return false end
        if not whole_packet_at(tvb, 0) then return false end
        if is_tcp then pinfo.conversation = proto end
        dissect_stream(tvb, pinfo, root, is_tcp)
        return true
    end
end

proto:register_heuristic("tcp", heuristic(true))
proto:register_heuristic("udp", heuristic(false))
register_ports()
