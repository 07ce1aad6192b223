-- table.sort of 1,000,000 numbers (a xorshift sequence like the C++ side's;
-- Lua's modulo of the signed value differs, so not all numbers are equal),
-- with the default order, or with a comparison function when the
-- first argument is "cmp". Prints the best of 3 runs in CPU seconds.
local withFunction = arg and arg[1] == "cmp"
local N = 1000000
local src = {}
local x = 88172645463325252
for i = 1, N do
  x = x ~ (x << 13)
  x = x ~ (x >> 7)
  x = x ~ (x << 17)
  src[i] = (x % 1000000007) + 0.0
end
local less = function(a, b) return a < b end
local best = math.huge
for _ = 1, 3 do
  local t = table.move(src, 1, N, 1, {})
  local t0 = os.clock()
  if withFunction then table.sort(t, less) else table.sort(t) end
  local d = os.clock() - t0
  for i = 2, N do assert(t[i - 1] <= t[i], "not sorted") end
  if d < best then best = d end
end
print(string.format("%.6f", best))
