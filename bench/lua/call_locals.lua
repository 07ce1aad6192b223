-- 1,000,000 calls of f(a) whose body keeps a local (t = a + 1; return t),
-- summed from a loop over locals; prints the best of 3 runs in seconds.
local M = 1000000
local function f(a)
  local t = a + 1
  return t
end
local best = math.huge
for _ = 1, 3 do
  local t0 = os.clock()
  local sum = 0.0
  local i = 0
  while i < M do
    sum = sum + f(i)
    i = i + 1
  end
  local t = os.clock() - t0
  assert(sum == 500000500000, "wrong sum")
  if t < best then best = t end
end
print(string.format("%.6f", best))
