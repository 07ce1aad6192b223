-- A 1 MB text ("abcdef" + digit + ",", repeated) split at "," into a table of
-- pieces with a plain string.find loop. Prints the best of 3 runs in CPU
-- seconds.
local parts = {}
local i = 0
local size = 0
while size < 1048576 do
  parts[#parts + 1] = "abcdef" .. (i % 10) .. ","
  size = size + 8
  i = i + 1
end
local s = table.concat(parts)
local best = math.huge
for _ = 1, 3 do
  local t0 = os.clock()
  local out = {}
  local n = 0
  local pos = 1
  while true do
    local a, b = string.find(s, ",", pos, true)
    if not a then break end
    n = n + 1
    out[n] = string.sub(s, pos, a - 1)
    pos = b + 1
  end
  n = n + 1
  out[n] = string.sub(s, pos)
  local t = os.clock() - t0
  assert(n == 131073, "wrong piece count")
  if t < best then best = t end
end
print(string.format("%.6f", best))
