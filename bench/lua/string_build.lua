-- Builds a text by appending a two-character piece 20,000 times to a local
-- (s = s .. "ab"); prints the best of 3 runs in seconds.
local M = 20000
local best = math.huge
for _ = 1, 3 do
  local t0 = os.clock()
  local s = ""
  local i = 0
  while i < M do
    s = s .. "ab"
    i = i + 1
  end
  local t = os.clock() - t0
  assert(#s == 2 * M, "wrong length")
  if t < best then best = t end
end
print(string.format("%.6f", best))
