-- Wireshark dissector for the captures of `zorlw tap --pcap`: the serial line between a
-- host and a T.R.K loss-in-weight feeder controller.
--
-- The captures use link type 147 (LINKTYPE_USER0). Each packet is one frame, one frame
-- without its ETX, or one run of bytes outside any frame, as it was on the line, after a
-- one-byte direction pseudo-header: 0 host to controller, 1 controller to host.
--
--   wireshark -X lua_script:contrib/wireshark/zorlw.lua capture.pcap
--   tshark -X lua_script:contrib/wireshark/zorlw.lua -r capture.pcap -T fields \
--          -e frame.number -e zorlw.tag -e zorlw.value_text -e zorlw.checksum.status
--
-- Or copy this file into Wireshark's personal Lua plugins folder (Help > About >
-- Folders). Bytes from the line are shown escaped: printable ASCII as it is, the
-- backslash as \\, the double quote and every other byte as \xNN.

local zorlw = Proto("zorlw", "ZORLW feeder controller serial line")

local STX, ETX, ACK, BANG = 0x02, 0x03, 0x06, 0x21

local operations = {
    ["01"] = "feed rate setpoint", ["02"] = "high refill level", ["03"] = "low refill level",
    ["04"] = "overfill shutdown", ["05"] = "underlevel shutdown", ["06"] = "learn file number",
    ["07"] = "reset total amount", ["51"] = "present feed rate", ["52"] = "hopper level",
    ["53"] = "amount feed", ["54"] = "control output to feeder", ["55"] = "output status",
    ["56"] = "average feed rate", ["57"] = "mean feed rate", ["58"] = "2 STD", ["59"] = "SIGMA",
    ["81"] = "feed rate setpoint", ["82"] = "high refill level", ["83"] = "low refill level",
    ["84"] = "overfill shutdown level", ["85"] = "underlevel shutdown",
    ["86"] = "learn file number",
}
-- Codes written with a value, and the length of their frames.
local write_length = {
    ["01"] = 15, ["02"] = 15, ["03"] = 15, ["04"] = 15, ["05"] = 15, ["06"] = 11,
}

local f = zorlw.fields
f.direction = ProtoField.uint8("zorlw.direction", "Direction", base.DEC,
    { [0] = "host to controller", [1] = "controller to host" })
f.kind = ProtoField.string("zorlw.kind", "Kind")
f.stx = ProtoField.uint8("zorlw.stx", "STX", base.HEX)
f.etx = ProtoField.uint8("zorlw.etx", "ETX", base.HEX)
f.tag = ProtoField.string("zorlw.tag", "Tag")
f.feeder = ProtoField.uint8("zorlw.feeder", "Feeder")
f.operation = ProtoField.string("zorlw.operation", "Operation code")
f.operation_name = ProtoField.string("zorlw.operation_name", "Operation")
f.value_text = ProtoField.string("zorlw.value_text", "Value text")
f.value = ProtoField.double("zorlw.value", "Value")
f.checksum = ProtoField.uint8("zorlw.checksum", "Checksum", base.HEX)
f.checksum_expected = ProtoField.uint8("zorlw.checksum.expected", "Checksum expected", base.HEX)
f.checksum_status = ProtoField.string("zorlw.checksum.status", "Checksum status")
f.stray = ProtoField.string("zorlw.stray", "Bytes outside a frame")
f.partial = ProtoField.string("zorlw.partial", "Frame without ETX")
f.request_in = ProtoField.framenum("zorlw.request_in", "Reply to the request in",
    base.NONE, frametype.REQUEST)
f.reply_in = ProtoField.framenum("zorlw.reply_in", "Reply in", base.NONE, frametype.RESPONSE)
f.response_time = ProtoField.relative_time("zorlw.response_time",
    "Response time (request's last byte to reply's last byte)")
f.duplicate = ProtoField.framenum("zorlw.duplicate_of", "Another reply after the one in")

local ef_bad_checksum = ProtoExpert.new("zorlw.checksum.bad.expert", "Wrong checksum",
    expert.group.CHECKSUM, expert.severity.ERROR)
local ef_checksum_etx = ProtoExpert.new("zorlw.checksum.etx.expert",
    "Checksum byte is 0x03, the ETX value: a receiver that stops at the first ETX loses it",
    expert.group.PROTOCOL, expert.severity.WARN)
local ef_stray = ProtoExpert.new("zorlw.stray.expert", "Bytes outside a frame (before STX)",
    expert.group.MALFORMED, expert.severity.WARN)
local ef_partial = ProtoExpert.new("zorlw.partial.expert", "Frame without ETX",
    expert.group.MALFORMED, expert.severity.WARN)
local ef_unpaired = ProtoExpert.new("zorlw.unpaired.expert", "Reply with no request before it",
    expert.group.SEQUENCE, expert.severity.WARN)
local ef_duplicate = ProtoExpert.new("zorlw.duplicate.expert", "A second reply to one request",
    expert.group.SEQUENCE, expert.severity.WARN)
zorlw.experts = { ef_bad_checksum, ef_checksum_etx, ef_stray, ef_partial, ef_unpaired,
    ef_duplicate }

-- Line bytes are untrusted: never shown raw.
local function escape(s)
    local out = {}
    for i = 1, #s do
        local b = s:byte(i)
        if b == 0x5C then
            out[#out + 1] = "\\\\"
        elseif b >= 0x20 and b < 0x7F and b ~= 0x22 then
            out[#out + 1] = string.char(b)
        else
            out[#out + 1] = string.format("\\x%02x", b)
        end
    end
    return table.concat(out)
end

-- Captures carry microsecond stamps; abs_ts is a number of seconds.
local function seconds_to_nstime(d)
    local micros = math.floor(d * 1e6 + 0.5)
    return NSTime.new(math.floor(micros / 1e6), (micros % 1000000) * 1000)
end

-- The leading number of a text, as the driver reads it ("%f", "%u"); nil when none.
local function leading_number(text)
    local n = text:match("^%s*([+-]?%d+%.?%d*[eE][+-]?%d+)") or
        text:match("^%s*([+-]?%d+%.?%d*)") or text:match("^%s*([+-]?%.%d+)")
    return n and tonumber(n)
end

-- Pairing, made once on the first pass in frame order: each reply goes to the latest
-- request before it, the one a host waiting at that moment takes it for.
local last_request = nil   -- { number, time, answered }
local request_of = {}      -- reply frame -> { number, time }
local duplicate_of = {}    -- reply frame -> the earlier reply to the same request
local reply_of = {}        -- request frame -> its first reply

function zorlw.init()
    last_request = nil
    request_of, duplicate_of, reply_of = {}, {}, {}
end

local function add_checksum(tree, tvb, data, offset)
    -- data: the frame, STX through ETX; offset: where it starts in tvb.
    local n = #data
    if n < 4 then
        return nil
    end
    local sum = 0
    for i = 2, n - 2 do
        sum = (sum + data:byte(i)) % 256
    end
    local carried = data:byte(n - 1)
    local item = tree:add(f.checksum, tvb(offset + n - 2, 1))
    tree:add(f.checksum_expected, sum):set_generated()
    local ok = carried == sum
    tree:add(f.checksum_status, ok and "good" or "bad"):set_generated()
    if not ok then
        item:add_proto_expert_info(ef_bad_checksum,
            string.format("Wrong checksum 0x%02x, expected 0x%02x", carried, sum))
    elseif carried == ETX then
        item:add_proto_expert_info(ef_checksum_etx)
    end
    return ok
end

function zorlw.dissector(tvb, pinfo, root)
    if tvb:len() < 1 then
        return 0
    end
    pinfo.cols.protocol = "ZORLW"
    local direction = tvb(0, 1):uint()
    local tree = root:add(zorlw, tvb())
    tree:add(f.direction, tvb(0, 1))
    local toHost = direction == 1
    pinfo.cols.src = toHost and "controller" or "host"
    pinfo.cols.dst = toHost and "host" or "controller"
    local n = tvb:len() - 1
    if n == 0 then
        tree:add(f.kind, "empty"):set_generated()
        return tvb:len()
    end
    local data = tvb:raw(1, n)
    if data:byte(1) ~= STX then
        local item = tree:add(f.stray, tvb(1, n), escape(data))
        item:add_proto_expert_info(ef_stray)
        tree:add(f.kind, "stray"):set_generated()
        -- A long run is stored as its first bytes; the packet's length is the whole run's.
        local run = tvb:reported_len() - 1
        if run > n then
            pinfo.cols.info = string.format("%d bytes outside a frame, the first %d: %s", run, n,
                escape(data))
        else
            pinfo.cols.info = string.format("%d bytes outside a frame: %s", n, escape(data))
        end
        return tvb:len()
    end
    tree:add(f.stx, tvb(1, 1))
    if n < 2 or data:byte(n) ~= ETX then
        local item = tree:add(f.partial, tvb(1, n), escape(data))
        item:add_proto_expert_info(ef_partial)
        tree:add(f.kind, "partial"):set_generated()
        pinfo.cols.info = "frame without ETX: " .. escape(data)
        return tvb:len()
    end

    if not toHost then
        local info
        if n >= 6 then
            local tag = data:sub(2, 4)
            local code = data:sub(3, 4)
            local name = operations[code]
            local feeder = tonumber(data:sub(2, 2))
            tree:add(f.tag, tvb(2, 3), escape(tag))
            if feeder and feeder >= 1 and feeder <= 4 and name then
                tree:add(f.feeder, tvb(2, 1), feeder)
                tree:add(f.operation, tvb(3, 2), code)
                tree:add(f.operation_name, name):set_generated()
                local kind = "unknown"
                if n == 6 then
                    kind = code == "07" and "command" or "read"
                elseif write_length[code] == n then
                    kind = "write"
                    tree:add(f.value_text, tvb(5, n - 6), escape(data:sub(5, n - 2)))
                end
                tree:add(f.kind, kind):set_generated()
                info = string.format("%s %s (feeder %d, %s)", kind, tag, feeder, name)
                if kind == "write" then
                    info = info .. " " .. escape(data:sub(5, n - 2))
                end
            else
                tree:add(f.kind, "unknown"):set_generated()
                info = "unknown request " .. escape(data)
            end
        else
            tree:add(f.kind, "unknown"):set_generated()
            info = "unknown request " .. escape(data)
        end
        add_checksum(tree, tvb, data, 1)
        tree:add(f.etx, tvb(n, 1))
        if not pinfo.visited then
            last_request = { number = pinfo.number, time = pinfo.abs_ts, answered = nil }
        end
        if reply_of[pinfo.number] then
            tree:add(f.reply_in, reply_of[pinfo.number]):set_generated()
        end
        pinfo.cols.info = info
        return tvb:len()
    end

    -- A reply: STX text checksum ETX.
    local text = n >= 4 and data:sub(2, n - 2) or ""
    local kind
    if n < 4 then
        kind = "empty"
    elseif text:byte(1) == BANG then
        kind = "refusal"
    elseif text:byte(1) == ACK then
        kind = "ack"
    else
        kind = "value"
    end
    tree:add(f.kind, kind):set_generated()
    local info = "reply " .. kind
    if n >= 4 then
        tree:add(f.value_text, tvb(2, n - 3), escape(text))
        if kind == "value" then
            local number = leading_number(text)
            if number then
                tree:add(f.value, tvb(2, n - 3), number)
            end
            info = info .. " " .. escape(text)
        end
    end
    add_checksum(tree, tvb, data, 1)
    tree:add(f.etx, tvb(n, 1))

    if not pinfo.visited then
        if last_request then
            request_of[pinfo.number] = { number = last_request.number, time = last_request.time }
            if last_request.answered then
                duplicate_of[pinfo.number] = last_request.answered
            else
                last_request.answered = pinfo.number
                reply_of[last_request.number] = pinfo.number
            end
        end
    end
    local request = request_of[pinfo.number]
    if request then
        tree:add(f.request_in, request.number):set_generated()
        tree:add(f.response_time, seconds_to_nstime(pinfo.abs_ts - request.time)):set_generated()
        info = info .. string.format(" (to frame %d)", request.number)
        if duplicate_of[pinfo.number] then
            local item = tree:add(f.duplicate, duplicate_of[pinfo.number])
            item:set_generated()
            item:add_proto_expert_info(ef_duplicate)
        end
    else
        tree:add_proto_expert_info(ef_unpaired)
    end
    pinfo.cols.info = info
    return tvb:len()
end

DissectorTable.get("wtap_encap"):add(wtap_encaps.USER0, zorlw)
