-- for i < 10,000,000: sum += i over locals; prints the best of 3 runs in seconds.
local N = 10000000
local best = math.huge
for _ = 1, 3 do
  local t0 = os.clock()
  local sum, i = 0.0, 0.0
  while i < N do
    sum = sum + i
    i = i + 1
  end
  local t = os.clock() - t0
  assert(sum == 49999995000000, "wrong sum")
  if t < best then best = t end
end
print(string.format("%.6f", best))
