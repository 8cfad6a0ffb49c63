// The built-in identity word lists ("pi-identity/slug/v1"). Words are chosen by index,
// so the order is part of the format shared with every program that derives slugs.
#include "runtime/slug_words.hpp"

namespace velinto_rt {

const std::vector<std::string>& builtin_adjectives() {
  static const std::vector<std::string> words = {
      "able", "active", "agile", "alert", "amber", "ample", "ancient", "arctic", "autumn",
      "azure", "balmy", "beige", "brisk", "bronze", "buoyant", "calm", "candid", "cedar",
      "chalk", "cheerful", "chilly", "civic", "clever", "cobalt", "coral", "cosmic", "crisp",
      "crystal", "dapper", "daring", "dawn", "dainty", "deft", "delta", "dewy", "diligent",
      "dusky", "eager", "early", "earnest", "earthy", "easy", "ebony", "elated", "elegant",
      "ember", "eminent", "even", "fabled", "fair", "faithful", "fancy", "fearless", "fervent",
      "festive", "fleet", "floral", "foggy", "fond", "forthright", "frank", "fresh", "friendly",
      "frosty", "frugal", "gallant", "gentle", "genuine", "gilded", "glad", "glassy",
      "gleaming", "glossy", "golden", "graceful", "granite", "grassy", "green", "grounded",
      "hardy", "hasty", "hazel", "hearty", "heather", "helpful", "hidden", "honest", "honey",
      "hopeful", "humble", "hushed", "icy", "idle", "indigo", "inland", "ivory", "jade",
      "jolly", "jovial", "keen", "kindly", "lanky", "larch", "lavender", "lean", "level",
      "light", "lilac", "limber", "linen", "lively", "lofty", "lucid", "lucky", "lunar", "lush",
      "mellow", "merry", "mica", "mild", "misty", "modest", "morning", "mossy", "mottled",
      "muted", "native", "navy", "neat", "nimble", "noble", "northern", "novel", "oak", "olive",
      "onyx", "open", "opal", "ornate", "pacific", "pale", "patient", "peaceful", "pearl",
      "pebble", "perky", "pine", "placid", "plain", "plucky", "plush", "polar", "polished",
      "prim", "prime", "prudent", "quiet", "rainy", "rapid", "ready", "regal", "resin", "rich",
      "ripe", "robust", "rosy", "royal", "rugged", "russet", "rustic", "saffron", "sandy",
      "sapphire", "savvy", "scarlet", "serene", "shaded", "shady", "shapely", "sharp", "sheer",
      "shining", "silken", "silver", "simple", "sincere", "sienna", "silent", "silky", "sleek",
      "slender", "smooth", "snowy", "solar", "solid", "sonorous", "spare", "spirited", "spry",
      "stalwart", "steady", "steely", "sterling", "still", "stony", "sturdy", "subtle", "sunny",
      "supple", "swift", "tender", "teal", "thorough", "tidal", "tidy", "timely", "toasty",
      "topaz", "tranquil", "trim", "tropic", "trusty", "umber", "verdant", "vernal", "vibrant",
      "vigilant", "vintage", "violet", "vivid", "warm", "waxen", "whimsical", "wild", "willow",
      "windy", "winter", "wise", "witty", "woven", "zesty",
  };
  return words;
}

const std::vector<std::string>& builtin_nouns() {
  static const std::vector<std::string> words = {
      "acorn", "alder", "anchor", "antler", "arcade", "aspen", "atlas", "badger", "balloon",
      "bamboo", "banjo", "barnacle", "basin", "beacon", "beaver", "beech", "beetle", "berry",
      "birch", "bishop", "bison", "blossom", "blueprint", "boulder", "bramble", "breeze",
      "bridge", "brook", "buckeye", "buffalo", "cactus", "candle", "canyon", "caravan",
      "cardinal", "cascade", "castle", "cavern", "cellar", "cherry", "chestnut", "chimera",
      "circuit", "citadel", "clover", "cobble", "comet", "compass", "condor", "copper",
      "cotton", "cougar", "crane", "creek", "crescent", "crest", "cypress", "dagger", "dahlia",
      "dolphin", "dragon", "drift", "dune", "eagle", "elm", "falcon", "fennel", "ferry",
      "fiddle", "finch", "fjord", "flame", "flint", "flotilla", "foothill", "fountain",
      "foxglove", "gable", "garnet", "gazelle", "gecko", "geyser", "ginkgo", "glacier", "glade",
      "globe", "goldfinch", "gourd", "granary", "grape", "grotto", "gull", "gully", "gypsum",
      "hamlet", "hammock", "harbor", "harrier", "harvest", "hawthorn", "heron", "hermit",
      "hickory", "hollow", "horizon", "ibis", "inlet", "iris", "ironwood", "island", "ivy",
      "jackal", "jasmine", "jasper", "juniper", "kayak", "kettle", "kestrel", "kiosk", "kite",
      "lagoon", "lantern", "lark", "laurel", "ledge", "lemon", "lichen", "lighthouse", "lily",
      "linden", "lizard", "lobster", "lupine", "lynx", "magpie", "mallard", "mango", "maple",
      "marble", "mariner", "marrow", "meadow", "mesa", "mill", "minnow", "mistral", "monsoon",
      "moose", "moraine", "moth", "mulberry", "myrtle", "nectarine", "needle", "nest", "nimbus",
      "nutmeg", "oasis", "obelisk", "ocean", "ocelot", "orchid", "oriole", "osprey", "otter",
      "owl", "oyster", "paddle", "palisade", "palm", "panther", "paprika", "parchment",
      "parlor", "parrot", "peacock", "pelican", "penguin", "petal", "pewter", "pigeon",
      "pinnacle", "plateau", "plum", "poppy", "prairie", "primrose", "puffin", "pumice",
      "quartz", "quill", "quince", "rafter", "raven", "reef", "rhubarb", "ridge", "ripple",
      "river", "robin", "rose", "rosemary", "sable", "sage", "salmon", "sandpiper", "sandstone",
      "scree", "sedge", "sequoia", "shale", "shell", "ship", "shore", "sierra", "slate",
      "sloop", "snowdrop", "sparrow", "spindle", "spruce", "starling", "steeple", "stork",
      "summit", "sundial", "swallow", "sycamore", "tamarind", "tanager", "teak", "terrace",
      "thicket", "thistle", "thorn", "tide", "toadstool", "tor", "torrent", "trellis", "trout",
      "tulip", "tundra", "turquoise", "umbrella", "valley", "vellum", "vine", "viper", "walnut",
      "warbler", "wasp", "waterfall", "wave", "weaver", "wharf", "wheat", "wisteria", "wren",
      "yarrow", "yucca", "zephyr",
  };
  return words;
}

const std::vector<std::string>& builtin_places() {
  static const std::vector<std::string> words = {
      "abbey", "alcove", "arbor", "archipelago", "atoll", "bight", "bluffs", "borough",
      "boulevard", "cape", "channel", "chasm", "cliff", "copse", "crag", "crater", "dell",
      "docks", "dunes", "estuary", "fens", "flats", "ford", "gap", "garden", "gate", "glen",
      "gorge", "grove", "haven", "heath", "hedge", "highland", "hill", "isle", "jetty",
      "junction", "key", "knoll", "lake", "landing", "levee", "loch", "marsh", "moor", "mound",
      "narrows", "orchard", "outcrop", "park", "pass", "path", "peak", "peninsula", "pier",
      "point", "pond", "port", "quarry", "quay", "ranch", "rapids", "ravine", "reach", "rill",
      "roadstead", "rock", "saddle", "slope", "slough", "sound", "spring", "spur", "strait",
      "strand", "stream", "vale", "village", "vista", "wadi", "wash", "way", "well", "wood",
      "yard", "ascent", "bank", "bay", "bench", "bluff", "bottom", "bowl", "branch", "brink",
      "brow", "butte", "chute", "clearing", "cleft", "cove", "crossing", "crown", "cut",
      "divide", "draw", "drumlin", "field", "finger", "fork", "headland", "height", "lock",
      "neck", "notch", "opening", "oxbow", "place", "pool", "rise", "run", "shoal", "sink",
      "swale", "trace", "trail", "trench", "wall", "weir",
  };
  return words;
}

}  // namespace velinto_rt
