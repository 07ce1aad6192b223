-- A numeric loop of 100,000,000 iterations adding the counter to a local sum;
-- prints the best of 3 runs in seconds.
local N = 100000000
local best = math.huge
for _ = 1, 3 do
  local t0 = os.clock()
  local sum = 0.0
  for i = 0, N - 1 do
    sum = sum + i
  end
  local t = os.clock() - t0
  assert(sum == 4999999950000000, "wrong sum")
  if t < best then best = t end
end
print(string.format("%.6f", best))
