-- for i < 10,000,000: sum += i over fields of a table standing for self;
-- prints the best of 3 runs in seconds.
local N = 10000000
local best = math.huge
for _ = 1, 3 do
  local self = {}
  local t0 = os.clock()
  self.sum = 0.0
  self.i = 0.0
  while self.i < N do
    self.sum = self.sum + self.i
    self.i = self.i + 1
  end
  local t = os.clock() - t0
  assert(self.sum == 49999995000000, "wrong sum")
  if t < best then best = t end
end
print(string.format("%.6f", best))
