-- A table in a local; for i < 10,000,000: s.x = s.x + i; prints the best of
-- 3 runs in seconds.
local N = 10000000
local holder = { s = { x = 0.0 } }
local best = math.huge
for _ = 1, 3 do
  local t0 = os.clock()
  local s = holder.s
  s.x = 0.0
  local i = 0.0
  while i < N do
    s.x = s.x + i
    i = i + 1
  end
  local t = os.clock() - t0
  assert(s.x == 49999995000000, "wrong sum")
  if t < best then best = t end
end
print(string.format("%.6f", best))
