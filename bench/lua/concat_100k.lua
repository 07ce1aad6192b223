-- 100,000 pieces "piece0" .. "piece99999" concatenated with table.concat.
-- Prints the best of 3 runs in CPU seconds.
local N = 100000
local t = {}
for i = 0, N - 1 do t[i + 1] = "piece" .. i end
local best = math.huge
for _ = 1, 3 do
  local t0 = os.clock()
  local reps = 0
  local s
  repeat
    s = table.concat(t)
    reps = reps + 1
  until os.clock() - t0 > 0.2
  local t1 = (os.clock() - t0) / reps
  assert(#s == 988890, "wrong length")
  if t1 < best then best = t1 end
end
print(string.format("%.6f", best))
