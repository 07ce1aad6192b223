-- 1,000,000 calls of a method on a table (self.x = self.x + a) from a local;
-- prints the best of 3 runs in seconds.
local M = 1000000
local best = math.huge
for _ = 1, 3 do
  local t0 = os.clock()
  local s = { x = 0.0 }
  function s.add(self, a) self.x = self.x + a end
  local i = 0
  while i < M do
    s:add(i)
    i = i + 1
  end
  local t = os.clock() - t0
  assert(s.x == 499999500000, "wrong sum")
  if t < best then best = t end
end
print(string.format("%.6f", best))
