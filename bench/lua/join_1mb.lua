-- The 131,073 pieces of the 1 MB split joined with "," by table.concat.
-- Prints the best of 3 runs in CPU seconds.
local out = {}
for i = 0, 131071 do out[i + 1] = "abcdef" .. (i % 10) end
out[131073] = ""
local best = math.huge
for _ = 1, 3 do
  local t0 = os.clock()
  local reps = 0
  local s
  repeat
    s = table.concat(out, ",")
    reps = reps + 1
  until os.clock() - t0 > 0.2
  local t = (os.clock() - t0) / reps
  assert(#s == 1048576, "wrong length")
  if t < best then best = t end
end
print(string.format("%.6f", best))
