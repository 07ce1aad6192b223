-- A table in a local used as an array of 1,000,000 elements: a[i] = i, then
-- sum of a[i] (Lua arrays start at 1: element i lives at i + 1). Prints the
-- best of 3 runs in seconds.
local M = 1000000
local best = math.huge
for _ = 1, 3 do
  local t0 = os.clock()
  local a = {}
  local i = 0
  while i < M do
    a[i + 1] = i
    i = i + 1
  end
  local sum = 0.0
  i = 0
  while i < M do
    sum = sum + a[i + 1]
    i = i + 1
  end
  local t = os.clock() - t0
  assert(sum == 499999500000, "wrong sum")
  if t < best then best = t end
end
print(string.format("%.6f", best))
